#include "config/load/config_log.hpp"

#include <mutex>

#include <spdlog/spdlog.h>

namespace kelm::config {

std::shared_ptr<spdlog::logger> config_logger() {
    static constexpr const char* kName = "kelm_loom::config";
    static std::mutex mu;
    std::lock_guard lock(mu);
    if (auto existing = spdlog::get(kName)) return existing;
    auto logger = spdlog::default_logger()->clone(kName);
    spdlog::register_logger(logger);
    return logger;
}

}  // namespace kelm::config
