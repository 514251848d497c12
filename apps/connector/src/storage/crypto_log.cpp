// Lazily registered "kelm_loom::crypto" logger.
#include "storage/crypto_log.hpp"

#include <mutex>

#include <spdlog/spdlog.h>

namespace kelm::storage {

std::shared_ptr<spdlog::logger> crypto_logger() {
    static std::mutex mu;
    static constexpr const char* kName = "kelm_loom::crypto";
    std::lock_guard lock(mu);
    if (auto existing = spdlog::get(kName)) return existing;
    auto logger = spdlog::default_logger()->clone(kName);
    spdlog::register_logger(logger);
    return logger;
}

}  // namespace kelm::storage
