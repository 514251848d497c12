#include "iam/store/iam_log.hpp"

#include <mutex>

#include <spdlog/spdlog.h>

namespace kelm::iam {

std::shared_ptr<spdlog::logger> iam_logger() {
    static std::mutex mu;
    std::lock_guard lock(mu);
    if (auto existing = spdlog::get("kelm_loom::iam")) return existing;
    auto logger = spdlog::default_logger()->clone("kelm_loom::iam");
    spdlog::register_logger(logger);
    return logger;
}

}  // namespace kelm::iam
