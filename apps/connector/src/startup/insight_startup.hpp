// The insight side of start-up and shutdown: the engine's recorder and the
// route-table refresh handed to the engine before it starts, the store
// opened after it, the metrics source, and the last maintenance on the way
// out.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include <boost/asio/any_io_executor.hpp>

#include "api/metrics_source.hpp"
#include "config/app_config.hpp"
#include "engine/bootstrap/pipeline_bootstrap.hpp"

namespace kelm::pipeline {
class PipelineExecutor;
}

namespace kelm::startup {

// Runs and calls are filed into the store once it is installed; every load
// and deploy replaces its route table.
void prepare_insight_recording(pipeline::bootstrap::BootstrapInputs& in);

// The report settings, once: `insight.report`, the alerts' e-mail settings
// and the connector's name as the title a blank report title falls back to.
void install_report_settings(const config::AppConfig& cfg);

// Installs the report settings; with `insight.sla.enabled`: opens insight.db in the data directory,
// installs the store, takes the route table of the flow the engine runs and
// starts the maintenance task. A store that does not open is warned about
// and the service goes on without one.
void start_insight_store(const config::AppConfig& cfg, const std::filesystem::path& data_dir,
                         const pipeline::PipelineExecutor& engine, boost::asio::any_io_executor runtime,
                         boost::asio::any_io_executor blocking);

// What GET /metrics reads beyond the insight store; unset: none.
struct MetricsFeeds {
    std::function<std::vector<api::SlaBreach>()> breaches;
    std::function<std::optional<std::vector<api::SiemSinkCounters>>()> siem;
};

// The flows out of their SLA target as the last evaluation left them.
std::vector<api::SlaBreach> sla_breaches();

// What GET /metrics reads: the switch, the installed store's totals with
// the flow names of its route table, and the feeds.
std::shared_ptr<const api::MetricsSource> insight_metrics_source(const config::AppConfig& cfg,
                                                                 MetricsFeeds feeds = {});

// Writes what the store still holds; waits for it and drops its result.
void final_insight_maintenance(boost::asio::any_io_executor blocking);

}  // namespace kelm::startup
