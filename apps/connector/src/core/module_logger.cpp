#include "core/module_logger.hpp"

#include <mutex>

#include <spdlog/spdlog.h>

namespace kelm::core {

std::shared_ptr<spdlog::logger> module_logger(const std::string& target) {
    static std::mutex mu;
    std::lock_guard lock(mu);
    if (auto existing = spdlog::get(target)) return existing;
    // Loggers made before logging is set up clone the silent default; setting
    // up logging points every registered logger at the real sink.
    auto made = spdlog::default_logger()->clone(target);
    spdlog::register_logger(made);
    return made;
}

}  // namespace kelm::core
