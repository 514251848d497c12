/*
 * Ties the engine, the metrics endpoint and the SLA maintenance to one installed insight store.
 * The recorder and the route refresh go into the engine's inputs first; the store is opened later,
 * when an engine exists to ask for its live flow. The refresh hook, the metrics snapshot and the
 * final maintenance look the store up at each use, so they also work while there is none. At
 * shutdown the last maintenance runs on the blocking executor while the caller waits.
 */
#include "startup/insight_startup.hpp"

#include <algorithm>
#include <future>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>

#include "alerts/alerts_registry.hpp"
#include "core/module_logger.hpp"
#include "engine/executor/executor.hpp"
#include "insight/report/report_settings.hpp"
#include "insight/sla/insight_recorder.hpp"
#include "insight/sla/sla_evaluation.hpp"
#include "insight/sla/sla_maintenance_task.hpp"
#include "insight/store/build_insight_routes.hpp"
#include "insight/store/installed_store.hpp"

namespace kelm::startup {
namespace {

class InsightMetrics final : public api::MetricsSource {
public:
    InsightMetrics(bool enabled, MetricsFeeds feeds) : enabled_(enabled), feeds_(std::move(feeds)) {}

    bool enabled() const override { return enabled_; }

    // Built afresh on each call. The feeds come first because they do not depend on the store and
    // are reported without one.
    api::MetricsSnapshot snapshot() const override {
        api::MetricsSnapshot out;
        if (feeds_.breaches) out.breaches = feeds_.breaches();
        if (feeds_.siem) out.siem = feeds_.siem();
        const auto store = insight::installed_insight_store();
        if (!store) return out;
        std::vector<api::SeriesTotal> series;
        for (auto& t : store->totals_snapshot()) {
            api::SeriesTotal s;
            // Any scope other than `Flow` is reported as a system call, and only those carry a
            // `detail`.
            s.kind = t.scope == insight::BucketScope::Flow ? api::SeriesKind::run : api::SeriesKind::system_call;
            s.name = std::move(t.total.key);
            if (s.kind == api::SeriesKind::system_call) s.detail = std::move(t.total.kind);
            s.histogram = t.total.hist.counts;
            s.count = t.total.requests;
            s.errors = t.total.errors;
            s.retries = t.total.retries;
            s.sum_us = t.total.sum_us;
            series.push_back(std::move(s));
        }
        out.series = std::move(series);
        const auto routes = store->routes();
        // `try_emplace` keeps the first name if a flow id occurs twice.
        for (const auto& flow : routes->flows) out.flow_names.try_emplace(flow.id, flow.name);
        return out;
    }

private:
    bool enabled_;
    MetricsFeeds feeds_;
};

}  // namespace

void prepare_insight_recording(pipeline::bootstrap::BootstrapInputs& in) {
    in.insight = std::make_shared<insight::StoreRecorder>();
    auto previous = std::move(in.services.refresh_views);
    // Wraps the hook already set, which may be empty and runs first. The store is looked up inside
    // because it is not installed yet when this is built.
    in.services.refresh_views = [previous = std::move(previous)](const pipeline::model::FlowDoc& doc) {
        if (previous) previous(doc);
        if (const auto store = insight::installed_insight_store()) store->set_routes(insight::build_insight_routes(doc));
    };
}

void install_report_settings(const config::AppConfig& cfg) {
    std::optional<telemetry::EmailAlertConfig> alerts_email;
    if (cfg.telemetry && cfg.telemetry->alerts) alerts_email = cfg.telemetry->alerts->email;
    insight::install_report_settings(insight::make_report_settings(cfg.insight.report, std::move(alerts_email),
                                                                   cfg.connector.name));
}

void start_insight_store(const config::AppConfig& cfg, const std::filesystem::path& data_dir,
                         const pipeline::PipelineExecutor& engine, boost::asio::any_io_executor runtime,
                         boost::asio::any_io_executor blocking) {
    // Comes before the switch is checked, so the report settings are installed even with the SLA
    // part off.
    install_report_settings(cfg);
    const insight::SlaConfig& sla = cfg.insight.sla;
    if (!sla.enabled) return;
    auto opened = insight::InsightStore::open(data_dir / "insight.db", sla);
    if (!opened) {
        core::module_logger("kelm_loom::insight")
            ->warn("insight.db unavailable ({}): the SLA dashboard and monthly report are off", opened.error().chain());
        return;
    }
    auto store = std::move(*opened);
    // If this store is not installed, no maintenance task is started for it.
    if (!insight::install_insight_store(store)) return;
    // The flow loaded before the store existed.
    if (const auto live = engine.flow_state().live(); live && live->flow)
        store->set_routes(insight::build_insight_routes(*live->flow));
    insight::SlaTaskParts parts;
    parts.store = store;
    parts.blocking = std::move(blocking);
    parts.evaluate = insight::evaluate_sla;
    parts.dispatch = [](core::Alert alert) { alerts::alerts_registry().dispatch_alert(std::move(alert)); };
    // Detached: nothing waits for the task, and an exception leaving it is dropped.
    boost::asio::co_spawn(runtime, insight::sla_maintenance_task(std::move(parts)), boost::asio::detached);
}

std::vector<api::SlaBreach> sla_breaches() {
    std::vector<api::SlaBreach> out;
    for (auto& b : insight::open_breaches()) out.push_back({std::move(b.flow), std::move(b.metric)});
    return out;
}

std::shared_ptr<const api::MetricsSource> insight_metrics_source(const config::AppConfig& cfg, MetricsFeeds feeds) {
    return std::make_shared<const InsightMetrics>(cfg.insight.metrics.enabled, std::move(feeds));
}

// Blocks the calling thread, so `blocking` must still be running and must not depend on that
// thread. The wait also keeps the locals captured by reference alive.
void final_insight_maintenance(boost::asio::any_io_executor blocking) {
    const auto store = insight::installed_insight_store();
    if (!store) return;
    std::promise<void> done;
    boost::asio::post(blocking, [&] {
        // An exception must not skip `set_value`, or the wait below would never end.
        try {
            (void)store->maintain(insight::wall_clock_ms());
        } catch (...) {
        }
        done.set_value();
    });
    done.get_future().wait();
}

}  // namespace kelm::startup
