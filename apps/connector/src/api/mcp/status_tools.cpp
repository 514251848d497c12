/*
 * Each handler reads its arguments first and answers a failed read with an error outcome, before
 * it touches any service. It then takes what it needs from the call's context and asks the service
 * class behind the matching HTTP route. Those calls go through run_blocking, except the source
 * listing, which is answered in place. The status handler builds its answer in layers, and a layer
 * whose provider is not there is left out rather than failing the call.
 */
#include "api/mcp/status_tools.hpp"

#include <filesystem>
#include <mutex>
#include <shared_mutex>

#include "api/mcp/args_flow.hpp"
#include "api/mcp/args_shared.hpp"
#include "api/mcp/tool_frame.hpp"
#include "api/routes/config_view.hpp"
#include "api/routes/flow_api.hpp"
#include "api/routes/health.hpp"
#include "api/routes/route_mount.hpp"
#include "api/routes/secrets.hpp"
#include "api/routes/sources.hpp"
#include "engine/executor/executor.hpp"
#include "sources/kinds/runtime_source.hpp"

namespace kelm::api::mcp {
namespace {

namespace asio = boost::asio;
using nlohmann::json;

// The flow summary an agent reads beside the status; the record is taken
// once, so a deploy meanwhile never shows half of two versions.
json live_flow_summary(const ApiState& state, const pipeline::PipelineExecutor& engine) {
    // `doc` below refers into this record, so `live` has to stay in scope until the summary is
    // built.
    const auto live = engine.flow_state().live();
    // Stands in when no flow is live, so the summary keeps its shape and its counts come from an
    // empty document. It is static because `doc` is a reference.
    static const pipeline::model::FlowDoc kEmpty;
    const pipeline::model::FlowDoc& doc = live->flow ? *live->flow : kEmpty;
    json warnings = json::array();
    for (const auto& warning : routes::collect_flow_status(state, engine, doc))
        warnings.push_back(core::to_json_value(warning));
    return json{{"version", live->version},
                {"seeded", live->seeded},
                {"nodes", doc.nodes.size()},
                {"edges", doc.edges.size()},
                {"warnings", std::move(warnings)}};
}

}  // namespace

// The answer grows in steps: the health status, then the MCP setting, then the flow figures.
// Without a health slot it starts as an empty object, so the later fields still have a place to
// go.
asio::awaitable<ToolOutcome> tool_get_status(std::string_view tool, ArgEntries arguments, ToolContext& context) {
    auto args = read_args<NoArgs>(tool, std::move(arguments));
    if (!args) co_return ToolOutcome::error(service_error_json(args.error()));
    const ApiState state = tool_state(context);
    const auto health = routes::state_slot(state, &ApiStateData::health);
    // Its push hook reads the local store: off the connection threads.
    json status = health ? co_await run_blocking(context, [health] { return routes::HealthApi::status(*health); })
                         : json::object();
    // A context without its shared part reports read_only as false.
    status["mcp"] = json{{"read_only", context.shared && context.shared->read_only}};
    // Without an engine the keys "unrouted" and "flow" are absent, not zero. The handle stays in
    // this frame while the pool work below uses it by reference.
    if (auto engine = flow_engine_handle(context)) {
        // Relaxed is enough: one counter is read for display and no other data is ordered by it.
        status["unrouted"] = (*engine)->stats().unrouted.load(std::memory_order_relaxed);
        // The flow check reads the lookup store: off the connection threads too.
        status["flow"] = co_await run_blocking(context, [&] { return live_flow_summary(state, **engine); });
    }
    co_return ToolOutcome::success(std::move(status));
}

// With no state the path stays empty and is still given to the service, whose reply then decides
// the answer.
asio::awaitable<ToolOutcome> tool_get_config(std::string_view tool, ArgEntries arguments, ToolContext& context) {
    auto args = read_args<NoArgs>(tool, std::move(arguments));
    if (!args) co_return ToolOutcome::error(service_error_json(args.error()));
    std::filesystem::path path;
    if (const ApiState state = tool_state(context)) {
        // The lock covers the copy of the path and ends with this block, before the co_await. A
        // shared_lock held across it could be released on another thread than the one that took
        // it.
        std::shared_lock lock(state->lock);
        path = state->config_path;
    }
    ApiReply shown = co_await run_blocking(context, [path] { return routes::DataApi::config(path); });
    co_return ensure_error_result(std::move(shown.body), "config unavailable");
}

// The whole reply is converted here, status included, where the configuration and source changes
// pass on the body alone.
asio::awaitable<ToolOutcome> tool_list_secrets(std::string_view tool, ArgEntries arguments, ToolContext& context) {
    auto args = read_args<NoArgs>(tool, std::move(arguments));
    if (!args) co_return ToolOutcome::error(service_error_json(args.error()));
    co_return api_reply_to_tool_result(co_await run_blocking(context, [] { return routes::SecretsApi::list(); }));
}

asio::awaitable<ToolOutcome> tool_list_sources(std::string_view tool, ArgEntries arguments, ToolContext& context) {
    auto args = read_args<NoArgs>(tool, std::move(arguments));
    if (!args) co_return ToolOutcome::error(service_error_json(args.error()));
    // The temporary from reach_of lives to the end of this statement, so the raw pointer taken
    // from it is good for the whole list call.
    co_return ToolOutcome::success(routes::SourcesApi::list(routes::reach_of(tool_state(context)).runtime.get()).body);
}

// There are two stages of refusal: the argument names and types first, then the source value
// itself, whose error carries the path of the offending field.
asio::awaitable<ToolOutcome> tool_add_source(std::string_view tool, ArgEntries arguments, ToolContext& context) {
    auto args = read_args<AddSourceArgs>(tool, std::move(arguments));
    if (!args) co_return ToolOutcome::error(service_error_json(args.error()));
    auto source = sources::kinds::read_runtime_source_value(args->source);
    if (!source)
        co_return ToolOutcome::error(tool_error_json(
            "invalid source: " + source.error().with_path() +
            ". It needs `kind` (http|inject|modbus|ethernetip|mqtt|clickhouse|postgres), `id` and the kind's "
            "fields; get_help {kind:\"source\"}."));
    // The outbound address guard runs inside the service, on the pool since it resolves names.
    const routes::SourcesReach reach = routes::reach_of(tool_state(context));
    // `reach` is captured by value, so the work on the pool holds its own handle to the runtime
    // behind the raw pointer.
    ApiReply added = co_await run_blocking(context, [reach, source = std::move(*source)] {
        return routes::SourcesApi::add(reach.runtime.get(), source, reach.allow_private);
    });
    co_return ensure_error_result(std::move(added.body), "the source could not be added");
}

asio::awaitable<ToolOutcome> tool_remove_source(std::string_view tool, ArgEntries arguments, ToolContext& context) {
    auto args = read_args<KeyArgs>(tool, std::move(arguments));
    if (!args) co_return ToolOutcome::error(service_error_json(args.error()));
    const routes::SourcesReach reach = routes::reach_of(tool_state(context));
    // The key is copied into the work, not moved, because the message below needs it after the
    // wait.
    ApiReply removed = co_await run_blocking(
        context, [reach, key = args->key] { return routes::SourcesApi::remove(reach.runtime.get(), key); });
    co_return ensure_error_result(
        std::move(removed.body),
        "no runtime source '" + args->key + "' (list_sources shows keys; config-file sources cannot be removed here)");
}

}  // namespace kelm::api::mcp
