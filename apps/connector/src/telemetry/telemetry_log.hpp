// Named loggers of the telemetry store, its writer, retention and backfill
// ("kelm_loom::storage", "kelm_loom::backfill", "kelm_loom"). Private to this
// folder.
#pragma once

#include <memory>
#include <string>

namespace spdlog {
class logger;
}

namespace kelm::telemetry {

// Registered on first use with the default logger's sinks and level, so the
// process's logging set-up governs it like every other target.
std::shared_ptr<spdlog::logger> telemetry_logger(const std::string& name);

}  // namespace kelm::telemetry
