// The alert service and the health reporter as start-up brings them in: the
// alert settings of `telemetry.alerts` with the sink behind the core alert
// doors and the engine's failure reporter, the failure summaries, and the
// reporter of `connector.health_report` when it is enabled.
#pragma once

#include <memory>

#include <boost/asio/any_io_executor.hpp>
#include <nlohmann/json.hpp>

#include "api/health_source.hpp"
#include "config/app_config.hpp"
#include "core/blocking_pool.hpp"
#include "engine/bootstrap/pipeline_bootstrap.hpp"
#include "insight/health_report_body.hpp"

namespace kelm::startup {

// Installs the alert settings once with the sink behind the core alert
// doors; the channels are called on `peers`, the alert log written on
// `blocking`. Warns of a password sent over a plain connection.
void start_alert_delivery(const config::AppConfig& cfg, boost::asio::any_io_executor runtime,
                          boost::asio::any_io_executor blocking, std::weak_ptr<core::BlockingPool> peers = {});
// After the insight store: whether failures have a destination depends on
// it being open.
void start_failure_summaries(boost::asio::any_io_executor runtime);
// On every load and deploy, before the other views: the node index failure
// alerts name their flow and node from.
void prepare_alert_node_index(pipeline::bootstrap::BootstrapInputs& in);
// Back to logging only, before the runtime and the pool stop.
void stop_alert_delivery();

// What the health report reads of the health source's inputs.
insight::HealthReportInputs health_report_inputs(const api::HealthReportInputs& inputs);
// The health source's report builder.
nlohmann::json health_report_document(const api::HealthReportInputs& inputs);

// Fixes the instant uptime counts from, then starts the reporter on the
// runtime when `connector.health_report` is enabled; its reports go out on
// `peers`. Warns of a bearer token sent over plain HTTP.
void start_health_reporter(const config::AppConfig& cfg, std::shared_ptr<const api::HealthSource> source,
                           boost::asio::any_io_executor runtime, boost::asio::any_io_executor blocking,
                           std::weak_ptr<core::BlockingPool> peers = {});

}  // namespace kelm::startup
