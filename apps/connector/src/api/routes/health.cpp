// The health, readiness, status and report bodies.
#include "api/routes/health.hpp"

#include <algorithm>
#include <cmath>

#include "api/http_util.hpp"
#include "api/routes/route_mount.hpp"

namespace kelm::api::routes {
namespace {

using nlohmann::json;

// An empty optional becomes an explicit null, so a member is written whether or not it has a
// value; an optional that holds an empty string still gives a string.
template <class T>
json or_null(const std::optional<T>& value) {
    return value ? json(*value) : json(nullptr);
}

// JSON has no spelling for infinity or NaN, so a non-finite reading gives null, just as an absent
// one does: 12.5 stays 12.5, infinity becomes null.
json finite_or_null(const std::optional<double>& value) {
    return value && std::isfinite(*value) ? json(*value) : json(nullptr);
}

// The single-member object that stands for a feature not in use. The push queue, high availability
// and the OPC UA server share it, so a reader can test `enabled` before reading anything else.
json disabled() {
    return json{{"enabled", false}};
}

// Leadership is tested first, so a node without the lease is "standby" even if it reports serving.
// A leader that does not serve yet is "promoting". `ha_json` has no such third word: there that
// node is "active" with `serving` false.
const char* role_word(const HaView& ha) {
    if (!ha.leader()) return "standby";
    return ha.serving() ? "active" : "promoting";
}

json adapter_json(const AdapterHealth& a) {
    return json{{"connected", a.connected},
                {"data_points", a.data_points},
                {"id", a.id},
                {"last_error", or_null(a.last_error)},
                {"last_read", or_null(a.last_read)},
                {"type", a.type}};
}

// The object has no `nodes` member yet. `sinks_json` adds it later, which leaves the text in key
// order because the JSON object keeps its keys sorted.
json sink_json(const SinkHealth& s) {
    return json{{"backlog", or_null(s.backlog)},
                {"blocked", s.blocked},
                {"connected", s.connected},
                {"dropped", s.dropped},
                {"last_error", or_null(s.last_error)},
                {"name", s.name},
                {"published", s.published}};
}

// Exact, case-sensitive match. A node may deliver to several sinks, so one use can match more than
// one name.
bool names_sink(const SinkNodeUse& use, std::string_view family) {
    return std::find(use.sinks.begin(), use.sinks.end(), family) != use.sinks.end();
}

// The configured sinks, each with the live flow's sink nodes that deliver to
// it, then every sink family the flow uses that the list lacks: the hub and
// the local store have no outbound status of their own, so their nodes'
// counters stand for them; any other is not configured here.
json sinks_json(const std::vector<SinkHealth>& configured, const std::vector<SinkNodeUse>& uses) {
    json out = json::array();
    // Names that already have an entry. Both passes add to it, and the second pass consults it so
    // that a family is not given a second entry.
    std::vector<std::string> listed;
    for (const SinkHealth& s : configured) {
        json entry = sink_json(s);
        json nodes = json::array();
        for (const SinkNodeUse& use : uses)
            if (names_sink(use, s.name)) nodes.push_back(use.node_id);
        entry["nodes"] = std::move(nodes);
        out.push_back(std::move(entry));
        listed.push_back(s.name);
    }
    // Families come out in the order the flow first names them. `first` only brings up the name;
    // the totals are gathered by the inner loop over all uses.
    for (const SinkNodeUse& first : uses)
        for (const std::string& family : first.sinks) {
            // Skips configured sinks, whose own status was written above, and families that an
            // earlier node, or this one, has already brought in.
            if (std::find(listed.begin(), listed.end(), family) != listed.end()) continue;
            listed.push_back(family);
            const bool local = family == "hub" || family == "storage";
            std::uint64_t delivered = 0, failed = 0;
            json nodes = json::array();
            // Starts again from the first use so that each node naming the family is counted. A
            // node adds its whole counters to each family it names: with sinks hub and nats and
            // `out` 1, it adds 1 to both entries, so the entries may sum to more than the flow
            // delivered.
            for (const SinkNodeUse& use : uses)
                if (names_sink(use, family)) {
                    delivered += use.out;
                    failed += use.err;
                    nodes.push_back(use.node_id);
                }
            // Has the same members as a configured entry, so readers need no second case. Node
            // errors go under `dropped` and deliveries under `published`; the backlog is null
            // because nodes carry no such figure.
            out.push_back(json{{"backlog", nullptr},
                               {"blocked", 0},
                               {"connected", local},
                               {"dropped", failed},
                               {"last_error", local ? json(nullptr) : json("not configured on this connector")},
                               {"name", family},
                               {"nodes", std::move(nodes)},
                               {"published", delivered}});
        }
    return out;
}

json poller_json(const PollerHealth& p) {
    return json{
        {"alive", p.alive}, {"last_panic", or_null(p.last_panic)}, {"panics", p.panics}, {"stalled", p.stalled}};
}

// The presence of `backlog` decides whether the queue counts as enabled; without it the counters
// in `queue` are left out. Depth and oldest age come from the backlog, the other figures from the
// queue status.
json push_queue_json(const PushQueueHealth& queue, const std::optional<PushBacklog>& backlog) {
    if (!backlog) return disabled();
    return json{{"blocked_total", queue.blocked_total},
                {"blocking", queue.blocking},
                {"depth", backlog->depth},
                {"enabled", true},
                {"evicted_total", queue.evicted_total},
                {"fill_pct", finite_or_null(queue.fill_pct)},
                {"level", queue_level_to_json(queue.level)},
                {"oldest_age_secs", finite_or_null(backlog->oldest_age_secs)},
                {"on_full", queue.on_full},
                {"quota_bytes", queue.quota_bytes}};
}

json ha_json(const HaView* ha) {
    if (!ha) return disabled();
    // One status value feeds all the members, so role, leader and `serving` describe the same
    // moment. `serving` is joined with the leader flag, so a standby shows false whatever its own
    // field says.
    const HaStatus s = ha->status();
    return json{{"backend", s.backend},
                {"demotions", s.demotions},
                {"enabled", true},
                {"last_error", or_null(s.last_error)},
                {"last_renew_ms", or_null(s.last_renew_ms)},
                {"leader", or_null(s.leader)},
                {"lease_ttl_secs", s.lease_ttl_secs},
                {"node_id", s.node_id},
                {"renew_secs", s.renew_secs},
                {"role", s.leader_flag ? "active" : "standby"},
                {"serving", s.leader_flag && s.serving},
                {"since_ms", s.since_ms},
                {"takeovers", s.takeovers}};
}

}  // namespace

json queue_level_to_json(CapacityLevel level) {
    switch (level) {
        case CapacityLevel::ok: return "ok";
        case CapacityLevel::high: return "high";
        case CapacityLevel::full: return "full";
    }
    // Reached only by a value that matches none of the cases; it keeps the function returning a
    // word for any input.
    return "ok";
}

// Only the poll loops decide: a sink that is down or a lost lease does not change the verdict. It
// takes no lock itself, so the callers here take the read lock first.
bool overall_health(const HealthSource& source) {
    return source.poller_status().alive;
}

// Without `ha` the verdict is `base_ready` and the body has no `role`. With it, `base_ready` can
// only hold readiness back: true on a standby still gives 503.
ApiReply ready_reply(const HaView* ha, bool base_ready) {
    json body;
    bool ready = base_ready;
    if (ha) {
        // Read afresh: a node that lost the lease since the caller looked is
        // not ready, whatever the connector says.
        ready = ha->leader() && ha->serving() && base_ready;
        body["role"] = role_word(*ha);
    }
    body["ready"] = ready;
    return ApiReply{ready ? 200 : 503, std::move(body)};
}

// Written as text: the liveness probe is the route monitors and balancers
// call most, and its two members need no escaping (a fixed word, a
// timestamp of digits and separators).
http::Response HealthApi::health(const HealthSource* source, core::Instant now) {
    bool alive = true;
    if (source) {
        // The lock covers only the verdict and is released before the text is built.
        auto lock = source->read_lock();
        alive = overall_health(*source);
    }
    // The prefix ends inside the open timestamp string; the quote and brace added after the
    // timestamp close it.
    std::string body = alive ? R"({"status":"ok","timestamp":")" : R"({"status":"degraded","timestamp":")";
    body += core::format_rfc3339_offset(now);
    body += "\"}";
    return json_text_response(alive ? 200 : 503, std::move(body));
}

ApiReply HealthApi::ready(const HealthSource* source) {
    if (!source) return ready_reply(nullptr, false);
    // Kept in a local for the whole call, since `ready_reply` is handed a raw pointer to the view.
    const auto ha = source->ha();
    // A standby or promoting node is not ready whatever the connector says.
    if (ha && !(ha->leader() && ha->serving())) return ready_reply(ha.get(), false);
    bool base = false;
    {
        // The block ends the lock before `ready_reply` reads the lease again. Work means at least
        // one adapter or a flow engine, so a connector with neither is not ready, while an engine
        // alone is enough.
        auto lock = source->read_lock();
        const bool has_work = source->adapter_count() > 0 || source->has_engine();
        base = has_work && overall_health(*source) && source->running();
    }
    return ready_reply(ha.get(), base);
}

json HealthApi::status(const HealthSource& source) {
    // Held until the object is complete, so the members are all read under the same lock.
    auto lock = source.read_lock();
    json adapter_details = json::array();
    for (const AdapterHealth& a : source.adapter_statuses()) adapter_details.push_back(adapter_json(a));
    const PollerHealth poller = source.poller_status();
    const PushQueueHealth queue = source.push_queue_status();
    const std::optional<EngineCounters> engine = source.engine();
    // Without an engine there are no node uses, so the list holds just the configured sinks, each
    // with an empty `nodes`.
    json sinks = sinks_json(source.sink_statuses(), engine ? engine->sink_nodes : std::vector<SinkNodeUse>{});
    const std::optional<PushBacklog> backlog = source.push_backlog();
    json push_queue = push_queue_json(queue, backlog);

    json out;
    out["name"] = source.name();
    out["running"] = source.running();
    out["poller_alive"] = overall_health(source);
    out["adapters"] = source.adapter_count();
    // Counts records waiting in memory, so it is 0 when the durable queue is in use;
    // `push_queue.depth` gives the figure then. The clamp comes before the unsigned cast: -2 gives
    // 0, where a bare cast would give a number near 2^64.
    out["buffer_size"] = source.durable_queue()
                             ? std::uint64_t{0}
                             : static_cast<std::uint64_t>(std::max<std::int64_t>(0, source.waiting_records()));
    out["push_queue"] = std::move(push_queue);
    out["poller_status"] = poller_json(poller);
    // Passed through as the source built it, even when `push_queue` above says disabled.
    out["push_status"] = queue.as_json;
    out["sinks"] = std::move(sinks);
    out["adapter_details"] = std::move(adapter_details);
    out["engine"] = engine ? engine_summary(*engine) : json(nullptr);
    // The view returned by `ha()` lives until the end of this statement, which is long enough for
    // `ha_json` to read through the raw pointer.
    out["ha"] = ha_json(source.ha().get());
    const auto opcua = source.opcua_server_status();
    out["opcua_server"] = opcua ? *opcua : disabled();
    return out;
}

ApiReply HealthApi::report(const HealthSource& source) {
    auto lock = source.read_lock();
    HealthReportInputs inputs;
    inputs.backlog = source.push_backlog();
    inputs.name = source.name();
    inputs.running = source.running();
    inputs.adapters = source.adapter_statuses();
    // The inputs are gathered under the same lock and handed to the source, which builds the
    // report. An empty result is answered with 503 rather than an empty body.
    auto report = source.health_report(inputs);
    if (!report) return api_error(503, "the health report is not available yet");
    return ApiReply{200, std::move(*report)};
}

void mount_health_routes(RouteMount& mount) {
    mount.on("GET", "/api/health", [](RouteCall& call) {
        return HealthApi::health(state_slot(call.state, &ApiStateData::health).get(), core::Instant::now());
    });
    mount.on("GET", "/api/ready", [](RouteCall& call) {
        return to_response(HealthApi::ready(state_slot(call.state, &ApiStateData::health).get()));
    });
    // The status and the report read the push queue's oldest row from
    // SQLite: never on an I/O thread.
    mount.on("GET", "/api/status", [](RouteCall& call) {
        // The local keeps its hold on the source until the reply is built. A null slot is answered
        // here because `status` and `report` take a reference.
        auto source = state_slot(call.state, &ApiStateData::health);
        if (!source) return to_response(api_error(503, "the connector is not running yet"));
        return to_response(ApiReply{200, HealthApi::status(*source)});
    });
    mount.on("GET", "/api/health/report", [](RouteCall& call) {
        auto source = state_slot(call.state, &ApiStateData::health);
        if (!source) return to_response(api_error(503, "the connector is not running yet"));
        return to_response(HealthApi::report(*source));
    });
}

}  // namespace kelm::api::routes
