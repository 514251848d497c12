/*
 * Gives the API access to the running flow engine through a slot and turns the engine's internal
 * counters into the API's own structures. Start-up sets the slot later than the views and hooks
 * may be created, so these keep the slot and ask it again at each call. Readers get copies of the
 * shared handles under a lock and work on them after it is released. The counter snapshot combines
 * the executor's statistics, the live flow, the installed webhooks and, when given, the invocation
 * statistics.
 */
#include "startup/engine_handles.hpp"

#include <mutex>
#include <string_view>

#include "engine/executor/executor.hpp"
#include "engine/executor/invocation_stats.hpp"
#include "flow/sinks/sink_kinds.hpp"

namespace kelm::startup {
namespace {

namespace exec = pipeline::executor;

// The status routes name the buckets in the engine's order.
constexpr bool same_latency_kinds() {
    // The sizes are compared first, so the loop below never indexes past the shorter list.
    if (api::kLatencyKinds.size() != exec::kLatencyKinds.size()) return false;
    for (std::size_t i = 0; i < exec::kLatencyKinds.size(); ++i)
        if (std::string_view(api::kLatencyKinds[i]) != exec::kLatencyKinds[i]) return false;
    return true;
}
// engine_counters copies the latency buckets by index. If the two lists differed in order, times
// would appear under another kind's name; this stops the build instead.
static_assert(same_latency_kinds());

// Stores the slot and not the engine, so a view made before start-up has finished sees the engine
// as soon as it is set.
class SlotView final : public api::EngineSlots {
public:
    explicit SlotView(std::shared_ptr<const EngineSlot> slot) : slot_(std::move(slot)) {}
    std::shared_ptr<pipeline::PipelineExecutor> executor() const override { return slot_->get().executor; }
    std::shared_ptr<pipeline::ReleaseManager> release_manager(
        const std::shared_ptr<pipeline::PipelineExecutor>& executor) const override {
        // Asks the executor the caller already holds, not the slot, so both handles belong to the
        // same engine even if the slot is set in between.
        return executor ? executor->flow_state().release_manager() : nullptr;
    }
    std::shared_ptr<const pipeline::deploy::FlowServices> flow_services() const override {
        return slot_->get().flow_services;
    }
    std::shared_ptr<pipeline::dead_letters::ReplayClaims> replay_claims() const override {
        return slot_->get().replay_claims;
    }

private:
    std::shared_ptr<const EngineSlot> slot_;
};

std::uint64_t read(const std::atomic<std::uint64_t>& counter) {
    // Relaxed order is enough for a counter that is read by itself. Several reads in a row are not
    // one moment: completed may already include a run that the earlier read of enqueued missed.
    return counter.load(std::memory_order_relaxed);
}

bool node_disabled(const pipeline::model::FlowNode& node) {
    auto d = node.extra.find("disabled");
    // Just the JSON boolean true disables a node; the string "true" or the number 1 leaves it
    // enabled.
    return d != node.extra.end() && d->second.is_boolean() && d->second.get<bool>();
}

// The sink names a node carries, as `sink` (one name) or `sinks` (a list).
std::vector<std::string> sink_names_of(const pipeline::model::FlowNode& node) {
    // Both forms are collected when a node has both, the single name first. Values that are not
    // strings are skipped.
    std::vector<std::string> names;
    if (auto one = node.extra.find("sink"); one != node.extra.end() && one->second.is_string())
        names.push_back(one->second.get<std::string>());
    if (auto many = node.extra.find("sinks"); many != node.extra.end() && many->second.is_array())
        for (const auto& name : many->second)
            if (name.is_string()) names.push_back(name.get<std::string>());
    return names;
}

std::vector<api::SinkNodeUse> sink_node_uses(const exec::LiveFlow& live) {
    std::vector<api::SinkNodeUse> out;
    // A live state without a flow document has no nodes to list.
    if (!live.flow) return out;
    for (const auto& node : live.flow->nodes) {
        if (node.type != "sink" || node_disabled(node)) continue;
        api::SinkNodeUse use;
        use.node_id = node.id;
        // The names are reduced to the kinds the API reports: "sqlite" becomes "storage", and "ws"
        // with "nats" becomes "hub" and "nats".
        use.sinks = sinks::sink_target_kind(sinks::sink_kind_flags(sink_names_of(node)));
        // A node without an entry in the counter map is still listed, with its counts at 0.
        if (live.node_counters)
            if (auto it = live.node_counters->find(node.id); it != live.node_counters->end() && it->second) {
                use.in = read(it->second->in);
                use.out = read(it->second->out);
                use.err = read(it->second->err);
            }
        out.push_back(std::move(use));
    }
    return out;
}

}  // namespace

RunningEngine EngineSlot::get() const {
    // The handles are copied together under one lock, so a reader cannot get the executor of one
    // set and the statistics of another.
    std::shared_lock lock(mu_);
    return engine_;
}

void EngineSlot::set(RunningEngine engine) {
    std::unique_lock lock(mu_);
    engine_ = std::move(engine);
}

std::function<void()> EngineSlot::draft_save() const {
    // Returns a copy, so the caller runs the save after the lock is released and a slow save does
    // not block the slot.
    std::shared_lock lock(mu_);
    return draft_save_;
}

void EngineSlot::set_draft_save(std::function<void()> save) {
    std::unique_lock lock(mu_);
    draft_save_ = std::move(save);
}

std::shared_ptr<const api::EngineSlots> engine_slots_over(std::shared_ptr<const EngineSlot> slot) {
    return std::make_shared<SlotView>(std::move(slot));
}

namespace {

std::string_view signature_scheme_word(const sources::webhook::SignatureSpec& signature) {
    // Chosen by the position of the alternative in the SignatureSpec variant, so the order of its
    // alternatives must match these cases. Any index other than 0 and 1 is reported as the last
    // scheme.
    switch (signature.index()) {
        case 0: return "hmac_sha256";
        case 1: return "doku";
        default: return "globaltix";
    }
}

api::HookSummary hook_summary(const exec::InstalledWebhook& hook) {
    const exec::WebhookCounters& n = *hook.counters;
    api::HookSummary out;
    out.name = hook.route.name;
    out.node_id = hook.route.source_id;
    out.scheme = std::string(signature_scheme_word(hook.route.spec.signature));
    out.respond_on_receipt = hook.route.spec.respond == sources::webhook::RespondMode::on_receipt;
    out.received = n.received.load(std::memory_order_relaxed);
    out.accepted = n.accepted.load(std::memory_order_relaxed);
    out.bad_signature = n.bad_signature.load(std::memory_order_relaxed);
    out.ip_denied = n.ip_denied.load(std::memory_order_relaxed);
    out.too_large = n.too_large.load(std::memory_order_relaxed);
    out.bad_body = n.bad_body.load(std::memory_order_relaxed);
    out.unrouted = n.unrouted.load(std::memory_order_relaxed);
    out.backpressured = n.backpressured.load(std::memory_order_relaxed);
    out.last_accept_ms = n.last_accepted.load(std::memory_order_relaxed);
    out.last_reject = n.last_reject();
    return out;
}

}  // namespace

api::EngineCounters engine_counters(const pipeline::PipelineExecutor& executor,
                                    const exec::InvocationStats* run_stats) {
    api::EngineCounters out;
    // The installed table may be null, which gives an empty list of hooks.
    if (const auto installed = executor.flow_state().webhooks().installed())
        for (const auto& entry : *installed) out.hooks.push_back(hook_summary(*entry.second));
    const auto& settings = executor.settings().executor;
    out.total_deadline_ms = settings.total_deadline_ms;
    out.max_node_steps = settings.max_node_steps;
    // Held once, so the version and the sink nodes describe the same flow even if a deploy
    // publishes another one meanwhile.
    const auto live = executor.flow_state().live();
    out.flow_version = live->version;
    out.sink_nodes = sink_node_uses(*live);
    // The lanes and the intake count their losses process-wide, the
    // invocation runs beside their own counters; together they are the
    // engine's drops.
    out.drops = read(exec::engine_drops()) + (run_stats ? read(run_stats->drops) : 0);

    const exec::ExecutorStats& s = executor.stats();
    api::ExecutorCounters& c = out.stats;
    c.enqueued = read(s.enqueued);
    c.completed = read(s.completed);
    c.queue_depth = read(s.queue_depth);
    c.unrouted = read(s.unrouted);
    c.rejected_closed = read(s.rejected_closed);
    c.panics = read(s.panics);
    c.backpressured = read(s.backpressured);
    c.backpressure_lost = read(s.backpressure_lost);
    // What follows comes from the invocation statistics; without them those fields keep their
    // zeros.
    if (!run_stats) return out;
    c.step_limit_kills = read(run_stats->step_limit_kills);
    c.deadline_kills = read(run_stats->deadline_kills);
    c.node_timeouts = read(run_stats->node_timeouts);
    c.node_failures = read(run_stats->node_failures);
    c.unwired_drops = read(run_stats->unwired_drops);
    c.terminal_unrouted = read(run_stats->terminal_unrouted);
    c.error_routed = read(run_stats->error_routed);
    c.compensations = read(run_stats->compensations);
    c.dead_lettered = read(run_stats->dead_lettered);
    for (std::size_t i = 0; i < out.latency.size(); ++i) {
        const exec::KindLatency& bucket = run_stats->latency[i];
        out.latency[i] = {read(bucket.count), read(bucket.total_us), read(bucket.max_us)};
    }
    return out;
}

std::function<std::optional<api::EngineCounters>()> engine_counters_hook(std::shared_ptr<const EngineSlot> slot) {
    return [slot = std::move(slot)]() -> std::optional<api::EngineCounters> {
        // One copy serves the whole call: it pairs the executor with its own statistics and keeps
        // both alive while they are read, even if the slot is set again.
        const RunningEngine engine = slot->get();
        if (!engine.executor) return std::nullopt;
        return engine_counters(*engine.executor, engine.run_stats.get());
    };
}

}  // namespace kelm::startup
