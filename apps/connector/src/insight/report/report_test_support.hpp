// Shared by the report's tests: a store with a long hour retention, so rows
// of past months survive maintenance, and the writers of its rows.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "db/connection.hpp"
#include "insight/store/insight_store.hpp"
#include "insight/store/insight_store_test_support.hpp"

namespace kelm::insight::testing {

// 36500 days is about a hundred years, so rows with fixed past dates stay inside the retention
// whatever the day the test runs.
inline std::shared_ptr<InsightStore> long_store(const StoreDir& dir) {
    SlaConfig settings;
    settings.hour_retention_days = 36500;
    return dir.open(settings);
}

// Records `count` separate runs at the same time `at`, each without retries; `us` is in
// microseconds, so the default is a run of 1 ms. A count of 0 writes nothing.
inline void runs_at(InsightStore& store, std::string_view flow, int count, std::int64_t at, std::uint64_t us = 1000,
                    CallOutcome outcome = CallOutcome::Ok) {
    for (int i = 0; i < count; ++i) store.record_call(BucketScope::Flow, flow, "", us, outcome, 0, at);
}

// Replaces the whole route table: nodes set earlier are gone afterwards, as the new table holds
// flows only.
inline void set_flows(InsightStore& store, std::vector<InsightFlow> flows) {
    auto routes = std::make_shared<InsightRoutes>();
    routes->flows = std::move(flows);
    store.set_routes(routes);
}

// Writes the row directly, past the SLA evaluation, so no alert comes with it. Leave `closed`
// empty for an incident that is still open.
inline void add_incident(InsightStore& store, std::string_view flow, std::int64_t opened,
                         std::optional<std::int64_t> closed, std::string_view metric = "success_rate") {
    auto db = store.connection()->lock().value();
    auto st = db.prepare("INSERT INTO incident (flow, metric, opened_at, closed_at, detail) VALUES (?1, ?2, ?3, ?4, 'd')")
                  .value();
    st.bind(1, flow).bind(2, metric).bind(3, opened).bind(4, closed);
    (void)st.run().value();
}

// Only the time and the title vary; a failed statement throws from value() and so fails the test.
inline void add_alert(InsightStore& store, std::int64_t ts, std::string_view title) {
    auto db = store.connection()->lock().value();
    auto st = db.prepare("INSERT INTO alert_log (ts, severity, kind, title, message) VALUES (?1, 'warning', 'k', ?2, 'm')")
                  .value();
    st.bind(1, ts).bind(2, title);
    (void)st.run().value();
}

}  // namespace kelm::insight::testing
