/*
 * Drives and observes the running flow: it fires sources, sends records in, polls a connector,
 * reads counters and watches debug samples. Each tool reads its arguments first and returns the
 * error at once if they are bad; only then does it turn to the engine or the route code. Where
 * samples are wanted, the subscriber is set up before the triggering work and drained after it,
 * since samples taken earlier would be missed. Blocking work goes to the pool, and submitting a
 * record or polling a connector runs on the engine's own runtime.
 */
#include "api/mcp/live_tools.hpp"

#include <algorithm>
#include <chrono>
#include <set>
#include <string_view>
#include <unordered_set>
#include <variant>

#include <fmt/format.h>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "api/mcp/args_flow.hpp"
#include "api/mcp/debug_capture.hpp"
#include "api/mcp/tool_frame.hpp"
#include "api/routes/connectors.hpp"
#include "api/routes/flow_api.hpp"
#include "api/routes/flow_socket.hpp"
#include "api/routes/ingest.hpp"
#include "api/routes/node_counters_json.hpp"
#include "api/routes/sources.hpp"
#include "engine/executor/executor.hpp"

namespace kelm::api::mcp {
namespace {

namespace asio = boost::asio;
namespace debug = pipeline::debug;
using nlohmann::json;

constexpr std::uint64_t kWatchDefaultSeconds = 10;
constexpr std::uint64_t kWatchMaxSeconds = 30;
constexpr std::uint64_t kWatchDefaultEvents = 50;
constexpr std::uint64_t kWatchMaxEvents = 200;

// The subscription first, then the watch: no sample of the call is missed.
debug::DebugSubscriber watching(const pipeline::PipelineExecutor& engine, debug::WatchSelection selection) {
    debug::DebugSubscriber subscriber(engine.debug_watch());
    subscriber.watch(std::move(selection));
    return subscriber;
}

// The ids of the live flow's nodes, to look many up at the cost of one walk.
std::unordered_set<std::string_view> live_node_ids(const pipeline::model::FlowDoc* doc) {
    // These are views into the document's own strings, so the caller must keep the flow alive
    // while it uses the set. A null document gives an empty set, and each id then counts as
    // unknown.
    std::unordered_set<std::string_view> ids;
    if (doc != nullptr)
        for (const auto& node : doc->nodes) ids.insert(node.id);
    return ids;
}

}  // namespace

// If samples are asked for and there is no engine to watch, the call returns before the source is
// fired.
asio::awaitable<ToolOutcome> tool_inject_source(std::string_view tool, ArgEntries arguments, ToolContext& context) {
    auto args = read_args<InjectArgs>(tool, std::move(arguments));
    if (!args) co_return ToolOutcome::error(service_error_json(args.error()));
    std::optional<debug::DebugSubscriber> capture;
    if (args->capture_debug.value_or(false)) {
        auto engine = flow_engine_handle(context);
        if (!engine) co_return ToolOutcome::error(std::move(engine.error()));
        capture.emplace(watching(**engine, debug::WatchSelection::all()));
    }
    const ApiState state = tool_state(context);
    // The key is copied, not moved, because the error text below still names it.
    ApiReply fired = co_await run_blocking(context, [state, key = args->key] {
        return routes::SourcesApi::inject(routes::reach_of(state).runtime.get(), key);
    });
    ToolOutcome out =
        ensure_error_result(std::move(fired.body), "'" + args->key + "' is not an inject source (list_sources)");
    // On a refusal the subscriber is dropped undrained and no `debug` field is added.
    if (out.is_error || !capture) co_return out;
    json samples = co_await drain_debug_samples(std::move(*capture), std::nullopt, kDebugCaptureMax);
    out.value = json_with_field(std::move(out.value), "debug", std::move(samples));
    co_return out;
}

asio::awaitable<ToolOutcome> tool_send_ingest(std::string_view tool, ArgEntries arguments, ToolContext& context) {
    auto args = read_args<SendIngestArgs>(tool, std::move(arguments));
    if (!args) co_return ToolOutcome::error(service_error_json(args.error()));
    // For source "http" and id "orders" this gives "http:orders". It is built early because it is
    // handed to the drain only after the record has been submitted.
    std::string route_key = args->source + ":" + args->id;
    std::optional<debug::DebugSubscriber> capture;
    if (args->capture_debug.value_or(false)) {
        auto engine = flow_engine_handle(context);
        if (!engine) co_return ToolOutcome::error(std::move(engine.error()));
        capture.emplace(watching(**engine, debug::WatchSelection::all()));
    }
    const ApiState state = tool_state(context);
    // The refusals come before anything reaches the flow, so they carry no samples.
    auto engine = routes::IngestApi::admit(state, args->source, args->id, args->record);
    if (!engine) co_return api_reply_to_tool_result(std::move(engine.error()));
    // Read before the engine handle is moved into `submit`. The arguments of one call have no
    // fixed order of evaluation, so reading it inside the call below could meet a handle already
    // moved from.
    const auto runtime = (*engine)->runtime();
    ApiReply verdict =
        co_await run_on(runtime, routes::IngestApi::submit(state, std::move(*engine), args->source, args->id,
                                                           args->wait_ms, std::move(args->record)));
    // Only a verdict names its invocation; a reply without one (no route
    // after all, an engine shutting down) is a refusal before the flow.
    if (!verdict.body.is_object() || !verdict.body.contains("invocation_id"))
        co_return api_reply_to_tool_result(std::move(verdict));
    json body = std::move(verdict.body);
    // A failed verdict gets its samples as well, unlike a refusal in tool_inject_source, because
    // the record did reach the flow.
    if (capture)
        body =
            json_with_field(std::move(body), "debug",
                            co_await drain_debug_samples(std::move(*capture), std::move(route_key), kDebugCaptureMax));
    body = json_with_field(std::move(body), "http_status", verdict.status);
    // A status other than 200 or 202 returns the same body marked as an error, with its samples
    // and `http_status` still inside.
    if (verdict.status == 200 || verdict.status == 202) co_return ToolOutcome::success(std::move(body));
    co_return ToolOutcome::error(std::move(body));
}

asio::awaitable<ToolOutcome> tool_last_record(std::string_view tool, ArgEntries arguments, ToolContext& context) {
    auto args = read_args<LastRecordArgs>(tool, std::move(arguments));
    if (!args) co_return ToolOutcome::error(service_error_json(args.error()));
    // Answered directly in the calling coroutine, with no hop to the pool or the runtime.
    co_return api_reply_to_tool_result(routes::FlowApi::last_record(tool_state(context), args->match));
}

asio::awaitable<ToolOutcome> tool_poll_source(std::string_view tool, ArgEntries arguments, ToolContext& context) {
    auto args = read_args<PollSourceArgs>(tool, std::move(arguments));
    if (!args) co_return ToolOutcome::error(service_error_json(args.error()));
    auto engine = require_executor(tool_state(context));
    if (!engine) co_return api_reply_to_tool_result(std::move(engine.error()));
    // Read before the handle is moved into the poll, as in tool_send_ingest.
    const auto runtime = (*engine)->runtime();
    co_return api_reply_to_tool_result(
        co_await run_on(runtime, routes::poll_connector(std::move(*engine), std::move(args->node))));
}

asio::awaitable<ToolOutcome> tool_get_node_stats(std::string_view tool, ArgEntries arguments, ToolContext& context) {
    auto args = read_args<NodeStatsArgs>(tool, std::move(arguments));
    if (!args) co_return ToolOutcome::error(service_error_json(args.error()));
    // No list means every node with counters; a list that is given but empty selects none. The set
    // also drops repeats and sorts, so `unknown` names each id once, in order.
    std::optional<std::set<std::string, std::less<>>> wanted;
    if (args->node_ids) wanted.emplace(args->node_ids->begin(), args->node_ids->end());
    auto engine = flow_engine_handle(context);
    if (!engine) co_return ToolOutcome::error(std::move(engine.error()));
    // Taken once and used for the version, the counters and the routes, so that the reply does not
    // mix two deployed flows.
    const auto live = (*engine)->flow_state().live();

    json nodes = json::object();
    if (live->node_counters)
        for (const auto& [id, stats] : *live->node_counters)
            if (stats && (!wanted || wanted->contains(id))) nodes[id] = routes::node_counters_json(*stats);
    json unknown = json::array();
    // An id with null counters, or any id when the flow has no counters, ends up here too:
    // `unknown` means that no counters were found, not that the node does not exist.
    if (wanted)
        for (const std::string& id : *wanted)
            if (!nodes.contains(id)) unknown.push_back(id);
    json sources = json::array();
    for (const auto& [pattern, node_id] : live->route_summary)
        sources.push_back(json{{"match", pattern}, {"node_id", node_id}});
    co_return ToolOutcome::success(json{{"flow_version", live->version},
                                        {"nodes", std::move(nodes)},
                                        {"unknown", std::move(unknown)},
                                        {"unrouted", (*engine)->stats().unrouted.load(std::memory_order_relaxed)},
                                        {"sources", std::move(sources)}});
}

// Collects samples for a bounded time and returns them in one reply. It ends at the first of three
// events: enough samples, a closed channel or the deadline. `window_s` reports the clamped limit,
// not the time actually spent.
asio::awaitable<ToolOutcome> tool_watch_debug(std::string_view tool, ArgEntries arguments, ToolContext& context) {
    auto args = read_args<WatchDebugArgs>(tool, std::move(arguments));
    if (!args) co_return ToolOutcome::error(service_error_json(args.error()));
    auto engine = flow_engine_handle(context);
    if (!engine) co_return ToolOutcome::error(std::move(engine.error()));

    debug::WatchSelection target = debug::WatchSelection::all();
    json unknown_nodes = json::array();
    // `all: true` wins: any `node_ids` given with it are neither checked nor watched.
    if (!args->all.value_or(false)) {
        if (!args->node_ids || args->node_ids->empty())
            co_return ToolOutcome::error(
                tool_error_json(std::string_view("give `node_ids` (see get_flow) or `all: true`")));
        // As many as a socket's watch may hold: each id is kept by the
        // engine's watch registry, under the lock every record looks at.
        routes::DebugIdBound bound;
        for (const std::string& id : *args->node_ids)
            if (!bound.add(id))
                co_return ToolOutcome::error(
                    tool_error_json(fmt::format("watch at most {} node ids, {} bytes of them in all",
                                                routes::kFlowDebugIds, routes::kFlowDebugIdBytes)));
        const auto live = (*engine)->flow_state().live();
        const auto known = live_node_ids(live->flow.get());
        // Unknown ids are reported but stay in the watch. This has to happen before the ids are
        // moved into the target.
        for (const std::string& id : bound.ids)
            if (!known.contains(id)) unknown_nodes.push_back(id);
        target = debug::WatchSelection::of(std::move(bound.ids));
    }
    // Values out of range are clamped, not refused: 0 seconds becomes 1, 45 becomes 30, and none
    // given means 10. `max_events` works alike, with 50 by default and 200 at most.
    const std::uint64_t window_s =
        std::clamp<std::uint64_t>(args->seconds.value_or(kWatchDefaultSeconds), 1, kWatchMaxSeconds);
    const std::uint64_t max =
        std::clamp<std::uint64_t>(args->max_events ? args->max_events->value : kWatchDefaultEvents, 1, kWatchMaxEvents);

    // Dropped on every way out, the client's abort of the wait included.
    debug::DebugSubscriber subscriber = watching(**engine, target);
    // A steady clock, so a change of the system time cannot stretch or cut the window.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(window_s);
    asio::steady_timer tick(co_await asio::this_coro::executor);
    json events = json::array();
    std::uint64_t dropped = 0;
    bool stopped_at_max = false;
    bool closed = false;
    while (!stopped_at_max && !closed) {
        // Empties the queue before sleeping. A sample skipped by the filter keeps the loop going
        // but does not count towards `max`.
        for (bool more = true; more && !stopped_at_max;) {
            auto received = subscriber.events().try_recv();
            if (auto* event = std::get_if<debug::DebugEventPtr>(&received)) {
                // Other watches switch on other nodes; their samples are not ours.
                if (!routes::watch_wants(subscriber.selection(), (*event)->node_id)) continue;
                events.push_back(debug::debug_sample_to_json(**event));
                stopped_at_max = events.size() >= max;
            } else if (auto* lagged = std::get_if<core::Lagged>(&received)) {
                // Counted without the filter, so it can include samples of nodes this call did not
                // ask for.
                dropped += lagged->missed;
            } else {
                closed = std::holds_alternative<core::Closed>(received);
                more = false;
            }
        }
        const auto now = std::chrono::steady_clock::now();
        // Tested after the drain, so samples that arrive during the last sleep are still
        // collected.
        if (stopped_at_max || closed || now >= deadline) break;
        // The receiver cannot wake a coroutine: look again after a short tick.
        tick.expires_after(std::min<std::chrono::steady_clock::duration>(routes::kFlowPollInterval, deadline - now));
        co_await tick.async_wait(asio::use_awaitable);
    }
    // Read before `events` is moved into the reply.
    const std::size_t count = events.size();
    co_return ToolOutcome::success(json{{"count", count},
                                        {"events", std::move(events)},
                                        {"dropped", dropped},
                                        {"stopped_at_max", stopped_at_max},
                                        {"window_s", window_s},
                                        {"unknown_nodes", std::move(unknown_nodes)}});
}

}  // namespace kelm::api::mcp
