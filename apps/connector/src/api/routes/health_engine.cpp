// The flow engine's counters as the `engine` member of the status object.
#include <algorithm>

#include "api/routes/health.hpp"

namespace kelm::api::routes {
namespace {

using nlohmann::json;

// `latency[i]` belongs to the kind named by `kLatencyKinds[i]`, so the two arrays must keep the
// same order and length; reordering one alone would put figures under the wrong name.
json stats_json(const EngineCounters& engine) {
    const ExecutorCounters& s = engine.stats;
    json latency = json::object();
    for (std::size_t i = 0; i < kLatencyKinds.size(); ++i) {
        const LatencyBucket& b = engine.latency[i];
        // The average is a whole number of microseconds, rounded down: a sum of 10 over 3 runs
        // gives 3. A kind that has not run gives 0 instead of dividing by zero.
        latency[kLatencyKinds[i]] = json{
            {"avg_us", b.count == 0 ? std::uint64_t{0} : b.sum_us / b.count}, {"count", b.count}, {"max_us", b.max_us}};
    }
    return json{{"backpressure_lost", s.backpressure_lost},
                {"backpressured", s.backpressured},
                {"compensations", s.compensations},
                {"completed", s.completed},
                {"dead_lettered", s.dead_lettered},
                {"deadline_kills", s.deadline_kills},
                {"enqueued", s.enqueued},
                {"error_routed", s.error_routed},
                {"node_failures", s.node_failures},
                {"node_latency", std::move(latency)},
                {"node_timeouts", s.node_timeouts},
                {"panics", s.panics},
                {"queue_depth", s.queue_depth},
                {"rejected_closed", s.rejected_closed},
                {"step_limit_kills", s.step_limit_kills},
                {"terminal_unrouted", s.terminal_unrouted},
                {"unrouted", s.unrouted},
                {"unwired_drops", s.unwired_drops}};
}

// A `last_accept_ms` of 0 stands for no accepted call and is written as null, so that a reader
// does not take it for the start of 1970. `path` is put together from the hook's name.
json hook_json(const HookSummary& h) {
    return json{{"accepted", h.accepted},
                {"backpressured", h.backpressured},
                {"bad_body", h.bad_body},
                {"bad_signature", h.bad_signature},
                {"ip_denied", h.ip_denied},
                {"last_accept", h.last_accept_ms > 0 ? json(h.last_accept_ms) : json(nullptr)},
                {"last_reject", h.last_reject ? json(*h.last_reject) : json(nullptr)},
                {"name", h.name},
                {"node_id", h.node_id},
                {"path", "/api/hooks/" + h.name},
                {"received", h.received},
                {"respond", h.respond_on_receipt ? "on_receipt" : "on_done"},
                {"scheme", h.scheme},
                {"too_large", h.too_large},
                {"unrouted", h.unrouted}};
}

}  // namespace

json engine_summary(const EngineCounters& engine) {
    // Pointers are sorted because `engine` is const; they stay valid as long as its `hooks` vector
    // is untouched, which holds for this call.
    std::vector<const HookSummary*> hooks;
    for (const HookSummary& h : engine.hooks) hooks.push_back(&h);
    // Byte order of the names keeps the list steady between calls, whatever order the engine holds
    // its hooks in. Hooks with equal names have no fixed order among themselves.
    std::sort(hooks.begin(), hooks.end(), [](const HookSummary* a, const HookSummary* b) { return a->name < b->name; });
    json webhooks = json::array();
    for (const HookSummary* h : hooks) webhooks.push_back(hook_json(*h));
    return json{
        {"caps", json{{"max_node_steps", engine.max_node_steps}, {"total_deadline_ms", engine.total_deadline_ms}}},
        {"drops", engine.drops},
        {"flow_version", engine.flow_version},
        {"stats", stats_json(engine)},
        {"webhooks", std::move(webhooks)}};
}

}  // namespace kelm::api::routes
