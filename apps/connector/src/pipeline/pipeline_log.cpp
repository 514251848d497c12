/*
 * Hands out the shared pipeline logger, cloned from spdlog's default logger on first use and found
 * by name afterwards.
 */
#include "pipeline/pipeline_log.hpp"

#include <mutex>

#include <spdlog/spdlog.h>

namespace kelm::pipeline {

std::shared_ptr<spdlog::logger> pipeline_logger() {
    static std::mutex mu;
    static constexpr const char* kName = "kelm_loom::pipeline";
    // Lookup and registration must be one step: two threads that both found nothing would both
    // register, and spdlog throws on a repeated name.
    std::lock_guard lock(mu);
    if (auto existing = spdlog::get(kName)) return existing;
    auto logger = spdlog::default_logger()->clone(kName);
    spdlog::register_logger(logger);
    return logger;
}

}  // namespace kelm::pipeline
