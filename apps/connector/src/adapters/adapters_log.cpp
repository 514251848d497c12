// Lazily registered loggers of the adapters and the runtime.
#include "adapters/adapters_log.hpp"

#include <mutex>

#include <spdlog/spdlog.h>

namespace kelm::adapters {

std::shared_ptr<spdlog::logger> module_logger(const std::string& name) {
    static std::mutex mu;
    std::lock_guard lock(mu);
    if (auto existing = spdlog::get(name)) return existing;
    auto logger = spdlog::default_logger()->clone(name);
    spdlog::register_logger(logger);
    return logger;
}

}  // namespace kelm::adapters
