#include "startup/alert_startup.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "alerts/alert_dispatch.hpp"
#include "alerts/failure_summary_task.hpp"
#include "alerts/node_index.hpp"
#include "core/health_counters.hpp"
#include "core/module_logger.hpp"
#include "core/text.hpp"
#include "insight/health_reporter.hpp"

namespace kelm::startup {

void start_alert_delivery(const config::AppConfig& cfg, boost::asio::any_io_executor runtime,
                          boost::asio::any_io_executor blocking, std::weak_ptr<core::BlockingPool> peers) {
    std::optional<telemetry::AlertConfig> settings;
    if (cfg.telemetry) settings = cfg.telemetry->alerts;
    // An explicit administrator's choice: kept, but said out loud.
    if (settings && settings->email && settings->email->security == telemetry::SmtpSecurity::none &&
        settings->email->username && settings->email->password)
        core::module_logger("kelm_loom::alerts")
            ->warn("alerts.email: the SMTP password is sent without encryption (security: none)");
    alerts::start_alerts(settings, alerts::AlertRuntime{std::move(runtime), std::move(blocking), {}, std::move(peers)});
}

void start_failure_summaries(boost::asio::any_io_executor runtime) {
    boost::asio::co_spawn(runtime, alerts::run_failure_summaries(alerts::alerts_registry()), boost::asio::detached);
}

void prepare_alert_node_index(pipeline::bootstrap::BootstrapInputs& in) {
    auto previous = std::move(in.services.refresh_views);
    in.services.refresh_views = [previous = std::move(previous)](const pipeline::model::FlowDoc& doc) {
        if (previous) previous(doc);
        alerts::alerts_registry().replace_node_index(alerts::build_node_index(doc));
    };
}

void stop_alert_delivery() {
    alerts::stop_alerts();
}

insight::HealthReportInputs health_report_inputs(const api::HealthReportInputs& inputs) {
    insight::HealthReportInputs out;
    out.name = inputs.name;
    out.running = inputs.running;
    for (const auto& a : inputs.adapters)
        out.adapters.push_back({a.id, a.type, a.connected, a.last_read, a.last_error, a.data_points});
    if (inputs.backlog)
        out.push_queue = insight::PushQueueSnapshot{inputs.backlog->depth, inputs.backlog->oldest_age_secs};
    return out;
}

nlohmann::json health_report_document(const api::HealthReportInputs& inputs) {
    return insight::health_report_body(health_report_inputs(inputs));
}

void start_health_reporter(const config::AppConfig& cfg, std::shared_ptr<const api::HealthSource> source,
                           boost::asio::any_io_executor runtime, boost::asio::any_io_executor blocking,
                           std::weak_ptr<core::BlockingPool> peers) {
    // Uptime counts from here whether or not the reporter runs: the served
    // report reads it too.
    core::prime_health_counters();
    const auto& report = cfg.connector.health_report;
    if (!report || !report->enabled) return;
    auto log = core::module_logger("kelm_loom::health_report");
    if (report->bearer_token && !report->bearer_token->empty() &&
        core::ascii_lower(report->endpoint).starts_with("http://"))
        log->warn("connector.health_report: the bearer token is sent without encryption (http endpoint)");
    core::module_logger("kelm_loom")
        ->info("Health reporter active: {} every {}s", insight::shown_endpoint(report->endpoint),
               std::max<std::uint64_t>(report->interval_secs, 1));
    // The connector's read side is held only while the inputs are copied.
    insight::HealthSnapshot snapshot = [source = std::move(source)] {
        api::HealthReportInputs inputs;
        {
            auto lock = source->read_lock();
            inputs.name = source->name();
            inputs.running = source->running();
            inputs.adapters = source->adapter_statuses();
        }
        inputs.backlog = source->push_backlog();
        return health_report_inputs(inputs);
    };
    boost::asio::co_spawn(
        runtime, insight::run_health_reporter(*report, std::move(snapshot), std::move(blocking), std::move(peers)),
        boost::asio::detached);
}

}  // namespace kelm::startup
