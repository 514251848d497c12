// The start-up stretch that gathers the record producers and builds the
// connector runtime: the configured adapters, PostgreSQL, the local store
// `data.db`, the runtime itself with its cron scheduler and the sources added
// at run time; then the active instance's start and the runtime's share of
// the ordered shutdown.
#pragma once

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>

#include "config/app_config.hpp"
#include "connector/connector.hpp"
#include "core/error.hpp"

namespace kelm::scheduler {
class Scheduler;
}
namespace kelm::telemetry {
class TelemetryStore;
}

namespace kelm::startup {

struct RuntimeParts {
    std::shared_ptr<connector::Connector> connector;
    std::shared_ptr<scheduler::Scheduler> scheduler;
    // Absent when `data.db` could not be opened.
    std::shared_ptr<telemetry::TelemetryStore> store;
    std::shared_ptr<connector::DataHub> hub;
};

// Builds the runtime from the configuration; only a failure of the runtime
// itself is an error, everything else logs and switches its feature off.
// The run-time sources of `sources.runtime.json` are restored into it.
Result<RuntimeParts> build_runtime(const config::AppConfig& cfg, const std::filesystem::path& data_dir,
                                   const std::filesystem::path& config_path);

// The active instance: starts every adapter with its poll loop.
void start_active_instance(connector::Connector& connector);

// Aborts the cron jobs, then stops the poll loops and the adapters; ends
// with "Connector stopped ({elapsed})".
void shutdown_runtime(RuntimeParts& parts);

// A duration as "12.5s", "1.5ms", "250µs" or "80ns": the largest unit that
// keeps a whole part, and the fraction without trailing zeros.
std::string format_elapsed(std::chrono::nanoseconds d);

}  // namespace kelm::startup
