/*
 * Judges each enabled flow with a target against its recent minute buckets and keeps the incident
 * table in step. The task state maps flow and metric to the id of the open incident; it is loaded
 * from the store once and then updated after each successful write. A breach therefore raises one
 * alert when it starts, not one per evaluation. At the end the open keys are copied into a list
 * behind a mutex, from which other threads read.
 */
#include "insight/sla/sla_evaluation.hpp"

#include <algorithm>
#include <map>
#include <mutex>
#include <optional>

#include <fmt/format.h>

namespace kelm::insight {
namespace {

// Process-wide copy of the open incidents, so that readers need neither the store nor the task's
// state.
struct BreachList {
    std::mutex mutex;
    std::vector<OpenBreach> open;
};

BreachList& breach_list() {
    static BreachList list;
    return list;
}

// Builds the list before taking the lock and only swaps under it, so readers wait briefly; the old
// entries are freed after the lock is released.
void publish(const SlaTaskState& state) {
    std::vector<OpenBreach> out;
    out.reserve(state.open.size());
    // The map is ordered by (flow, metric) already.
    for (const auto& [key, _] : state.open) out.push_back({key.first, key.second});
    auto& list = breach_list();
    std::lock_guard lock(list.mutex);
    list.open.swap(out);
}

Result<void> load_open(InsightStore& store, SlaTaskState& state) {
    auto rows = store.open_incidents();
    if (!rows) return std::unexpected(std::move(rows.error()));
    for (const auto& row : *rows) {
        // A stored metric other than the latency one is treated as the success rate, so the keys
        // match the two that judge_flows looks up.
        const std::string metric(row.metric == kLatencyMetric ? kLatencyMetric : kSuccessMetric);
        state.open[{row.flow, metric}] = row.id;
    }
    // Set only after a successful read, so a failed load is tried again at the next evaluation.
    state.loaded = true;
    return {};
}

Result<void> close_incident(InsightStore& store, std::int64_t id, std::int64_t now) {
    auto db = store.connection()->lock();
    if (!db) return std::unexpected(std::move(db.error()));
    // The condition on closed_at keeps the first closing time of a row that is already closed.
    auto st = db->cached("UPDATE incident SET closed_at=?2 WHERE id=?1 AND closed_at IS NULL");
    if (!st) return std::unexpected(std::move(st.error()));
    (*st)->bind(1, id).bind(2, now);
    return (*st)->run();
}

Result<std::int64_t> open_incident(InsightStore& store, const std::string& flow, std::string_view metric,
                                   std::int64_t now, const std::string& detail) {
    auto db = store.connection()->lock();
    if (!db) return std::unexpected(std::move(db.error()));
    auto st = db->cached("INSERT INTO incident (flow, metric, opened_at, detail) VALUES (?1, ?2, ?3, ?4)");
    if (!st) return std::unexpected(std::move(st.error()));
    (*st)->bind(1, flow).bind(2, metric).bind(3, now).bind(4, detail);
    if (auto done = (*st)->run(); !done) return std::unexpected(std::move(done.error()));
    // Read while the connection is still locked; otherwise another insert could come between and
    // give its id to this incident.
    return db->last_insert_rowid();
}

struct Measured {
    double p95_ms = 0;
    // Stays at 100 when there are no requests, which avoids a division by zero.
    double rate = 100;
    std::uint64_t requests = 0;
    std::uint32_t window = 0;
};

struct Judged {
    std::string_view metric;
    std::string_view severity;
    // None means no target or too few runs; an open incident then stays as it is.
    std::optional<bool> met;  // none: not judged
    std::string detail;
    double value = 0;
};

core::Alert breach_alert(const InsightFlow& flow, const Judged& j, const Measured& m) {
    const std::string& name = flow.name.empty() ? flow.id : flow.name;
    auto alert = core::Alert::make(std::string(j.severity), "sla_breach", "SLA breach: " + name, j.detail);
    alert.value = j.value;
    alert.details = {
        {"flow", name},
        {"metric", std::string(j.metric)},
        {"runs", fmt::format("{} in the last {} min", m.requests, m.window)},
        {"p95_ms", fmt::format("{:.0f}", m.p95_ms)},
        {"success_rate", fmt::format("{:.2f}", m.rate)},
    };
    return alert;
}

Result<void> judge_flows(InsightStore& store, std::int64_t now, SlaTaskState& state,
                         std::vector<core::Alert>& alerts) {
    // Holds the route table for the whole pass, so both loops see the same flows even if new
    // routes are set meanwhile.
    const auto routes = store.routes();
    const SlaConfig& defaults = store.settings();
    const auto window_of = [&](const auto& flow) {
        return flow.sla->window_minutes.value_or(defaults.window_minutes);
    };
    // One read of the minute rows for every flow, each counting those of
    // its own window: a read per flow of every flow's rows would cost the
    // square of the flows.
    std::map<std::string, std::int64_t, std::less<>> window_start;
    std::int64_t earliest = now;
    for (const auto& flow : routes->flows) {
        if (flow.disabled || !flow.sla) continue;
        // With windows of 5 and 60 minutes the read goes back 60 minutes, and a bucket 30 minutes
        // old counts only for the second flow.
        const std::int64_t from = now - static_cast<std::int64_t>(window_of(flow)) * 60'000;
        window_start.emplace(flow.id, from);
        earliest = std::min(earliest, from);
    }
    if (window_start.empty()) return {};
    KeyTotals folded;
    // The range ends a minute after now, so rows of the running minute are included. The filter
    // must match `window_start` by key, since the store returns the rows of flows without a target
    // as well.
    auto read = store.each_bucket(Resolution::Minute, BucketScope::Flow, earliest, now + 60'000, [&](const Bucket& b) {
        const auto from = window_start.find(b.key);
        if (from != window_start.end() && b.ts >= from->second) folded.add(b);
    });
    if (!read) return std::unexpected(std::move(read.error()));
    std::map<std::string, KeyTotal, std::less<>> totals;
    for (auto& t : folded.take()) totals.emplace(t.key, std::move(t));
    for (const auto& flow : routes->flows) {
        if (flow.disabled || !flow.sla) continue;
        const auto& target = *flow.sla;
        Measured m;
        m.window = window_of(flow);
        const std::uint64_t min_requests = target.min_requests.value_or(defaults.min_requests);
        const auto found = totals.find(flow.id);
        // No rows in the window means nothing to judge: no incident is opened and an open one
        // stays open.
        if (found == totals.end()) continue;
        const KeyTotal* total = &found->second;

        m.requests = total->requests;
        // The histogram is in microseconds and the targets are in milliseconds.
        m.p95_ms = total->hist.percentile(0.95, total->max_us) / 1000.0;
        // Errors are capped at the number of requests because the subtraction is unsigned and
        // would wrap. With 200 requests and 3 errors the rate is 197 * 100 / 200 = 98.5.
        if (total->requests > 0)
            m.rate = static_cast<double>(total->requests - std::min(total->errors, total->requests)) * 100.0 /
                     static_cast<double>(total->requests);
        const bool enough = m.requests >= min_requests;

        Judged latency{kLatencyMetric, "warning", std::nullopt, {}, m.p95_ms};
        if (target.latency_p95_ms) {
            latency.detail = fmt::format("p95 latency {:.0f} ms exceeds the {:.0f} ms target", m.p95_ms,
                                         *target.latency_p95_ms);
            // A latency equal to the target meets it.
            if (enough) latency.met = *target.latency_p95_ms >= m.p95_ms;
        }
        Judged success{kSuccessMetric, "critical", std::nullopt, {}, m.rate};
        if (target.success_rate) {
            // A target up to 1.0 is read as a fraction: 0.995 means 99.5 %, and 1.0 means 100 %,
            // not 1 %.
            const double pct = *target.success_rate <= 1.0 ? *target.success_rate * 100.0 : *target.success_rate;
            success.detail = fmt::format("success rate {:.2f} % is below the {:.2f} % target", m.rate, pct);
            // The small tolerance keeps rounding from turning an exact hit, such as 199 good runs
            // of 200 against 0.995, into a breach.
            if (enough) success.met = pct <= m.rate + 1e-9;
        }

        for (const Judged* j : {&latency, &success}) {
            if (!j->met) continue;
            const auto key = std::make_pair(flow.id, std::string(j->metric));
            const auto open = state.open.find(key);
            // Four cases: met without an incident does nothing, met with one closes it, a new
            // breach opens one and alerts, and a breach already open falls through both branches
            // without a second alert.
            if (*j->met) {
                if (open == state.open.end()) continue;
                if (auto closed = close_incident(store, open->second, now); !closed)
                    return std::unexpected(std::move(closed.error()));
                // Erased only after the row was updated; if the update fails, the entry remains
                // and the next evaluation can close it.
                state.open.erase(open);
            } else if (open == state.open.end()) {
                auto id = open_incident(store, flow.id, j->metric, now, j->detail);
                if (!id) return std::unexpected(std::move(id.error()));
                state.open.emplace(key, *id);
                // Comes last, so an alert exists only for an incident that was stored and
                // remembered.
                alerts.push_back(breach_alert(flow, *j, m));
            }
        }
    }
    return {};
}

}  // namespace

SlaEvaluation evaluate_sla(InsightStore& store, std::int64_t now_ms, SlaTaskState& state) {
    SlaEvaluation out;
    Result<void> done = state.loaded ? Result<void>{} : load_open(store, state);
    // Judging without the loaded incidents would open duplicates of those still in the store, so a
    // failed load skips it. Alerts go straight into `out` and survive an error halfway through.
    if (done) done = judge_flows(store, now_ms, state, out.alerts);
    if (!done) out.error = std::move(done.error());
    publish(state);
    return out;
}

// Returns a copy made under the lock, which the caller can use while the next evaluation
// publishes.
std::vector<OpenBreach> open_breaches() {
    auto& list = breach_list();
    std::lock_guard lock(list.mutex);
    return list.open;
}

}  // namespace kelm::insight
