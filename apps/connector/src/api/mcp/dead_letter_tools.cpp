// The pipeline dead-letter and trace tools over the services of their HTTP
// routes: the dead-letter coroutines run on the engine's runtime, the trace
// reads on the pool for blocking work.
#include <memory>

#include "api/mcp/arg_readers.hpp"
#include "api/mcp/args_dead_letters.hpp"
#include "api/mcp/operations_tools.hpp"
#include "api/mcp/tool_frame.hpp"
#include "api/routes/pipeline_dead_letters.hpp"
#include "api/routes/traces.hpp"
#include "engine/executor/executor.hpp"

namespace kelm::api::mcp {
namespace asio = boost::asio;
using routes::DeadLettersApi;
using routes::DlqReply;

namespace {

pipeline::store::DeadLetterActor caller_actor(const ToolContext& context) {
    return routes::dlq_actor(context.principal.name, "mcp");
}

// Runs one dead-letter operation on the engine's runtime, as the routes do;
// without an engine it answers the routes' 503.
template <class Operation>
asio::awaitable<ToolOutcome> on_engine(const ToolContext& context, Operation operation) {
    ApiState state = tool_state(context);
    auto engine = require_executor(state);
    if (!engine) co_return api_reply_to_tool_result(std::move(engine.error()));
    const DlqReply reply = co_await run_on((*engine)->runtime(), operation(std::move(state)));
    co_return api_reply_to_tool_result(reply_of_text(reply.status, reply.body));
}

// A JSON document argument: null counts as absent.
std::optional<nlohmann::json> document(std::optional<nlohmann::json> value) {
    if (value && value->is_null()) return std::nullopt;
    return value;
}

}  // namespace

asio::awaitable<ToolOutcome> tool_list_traces(std::string_view name, ArgEntries arguments, ToolContext& context) {
    return framed_tool<LimitArgs>(
        name, std::move(arguments), context, [](LimitArgs args, ToolContext& ctx) -> asio::awaitable<ToolOutcome> {
            auto engine = require_executor(tool_state(ctx));
            if (!engine) co_return api_reply_to_tool_result(std::move(engine.error()));
            std::optional<std::uint64_t> limit;
            if (args.limit) limit = args.limit->value;
            co_return api_reply_to_tool_result(co_await run_blocking(ctx, [engine = std::move(*engine), limit] {
                return routes::TracesApi::list(engine->trace_store().get(), limit);
            }));
        });
}

asio::awaitable<ToolOutcome> tool_get_trace(std::string_view name, ArgEntries arguments, ToolContext& context) {
    return framed_tool<TraceArgs>(
        name, std::move(arguments), context, [](TraceArgs args, ToolContext& ctx) -> asio::awaitable<ToolOutcome> {
            auto engine = require_executor(tool_state(ctx));
            if (!engine) co_return api_reply_to_tool_result(std::move(engine.error()));
            co_return api_reply_to_tool_result(
                co_await run_blocking(ctx, [engine = std::move(*engine), id = args.invocation_id] {
                    return routes::TracesApi::get(engine->trace_store().get(), id);
                }));
        });
}

asio::awaitable<ToolOutcome> tool_pipeline_dead_letters(std::string_view name, ArgEntries arguments,
                                                        ToolContext& context) {
    return framed_tool<DeadLettersArgs>(name, std::move(arguments), context, [](DeadLettersArgs a, ToolContext& ctx) {
        routes::DeadLetterListQuery query{
            .status = a.status, .source = a.source, .node = a.node, .q = a.q, .since = a.since, .until = a.until};
        if (a.limit) query.limit = a.limit->value;
        if (a.offset) query.offset = a.offset->value;
        if (a.include_values.value_or(false)) query.include = "values";
        return on_engine(ctx, [query](ApiState state) { return DeadLettersApi::list(std::move(state), query); });
    });
}

asio::awaitable<ToolOutcome> tool_get_dead_letter(std::string_view name, ArgEntries arguments, ToolContext& context) {
    return framed_tool<DeadLetterIdArgs>(name, std::move(arguments), context, [](DeadLetterIdArgs a, ToolContext& ctx) {
        return on_engine(ctx, [id = a.id](ApiState state) { return DeadLettersApi::get(std::move(state), id); });
    });
}

asio::awaitable<ToolOutcome> tool_edit_dead_letter(std::string_view name, ArgEntries arguments, ToolContext& context) {
    return framed_tool<EditDeadLetterArgs>(
        name, std::move(arguments), context, [](EditDeadLetterArgs a, ToolContext& ctx) {
            routes::EditBody body{.value = document(std::move(a.value)), .origin = document(std::move(a.origin))};
            return on_engine(ctx, [id = a.id, body = std::move(body), actor = caller_actor(ctx)](ApiState state) {
                return DeadLettersApi::edit(std::move(state), id, body, actor);
            });
        });
}

asio::awaitable<ToolOutcome> tool_replay_dead_letter(std::string_view name, ArgEntries arguments,
                                                     ToolContext& context) {
    return framed_tool<ReplayDeadLetterArgs>(
        name, std::move(arguments), context, [](ReplayDeadLetterArgs a, ToolContext& ctx) {
            routes::ReplayBody body{.to = a.to, .node = a.node, .wait_ms = a.wait_ms};
            return on_engine(ctx, [id = a.id, body = std::move(body), actor = caller_actor(ctx)](ApiState state) {
                return DeadLettersApi::replay(std::move(state), id, body, actor);
            });
        });
}

asio::awaitable<ToolOutcome> tool_discard_dead_letter(std::string_view name, ArgEntries arguments,
                                                      ToolContext& context) {
    return framed_tool<DiscardDeadLetterArgs>(
        name, std::move(arguments), context, [](DiscardDeadLetterArgs a, ToolContext& ctx) {
            routes::DiscardBody body{.reason = a.reason};
            return on_engine(ctx, [id = a.id, body = std::move(body), actor = caller_actor(ctx)](ApiState state) {
                return DeadLettersApi::discard(std::move(state), id, body, actor);
            });
        });
}

asio::awaitable<ToolOutcome> tool_replay_dead_letters(std::string_view name, ArgEntries arguments,
                                                      ToolContext& context) {
    auto args = read_bulk_dead_letters_args(name, std::move(arguments));
    if (!args) co_return ToolOutcome::error(service_error_json(args.error()));
    auto body = bulk_dead_letter_request<routes::BulkBody>(*args);
    if (auto refused = routes::select_bulk_dead_letters(body); !refused)
        co_return api_reply_to_tool_result(std::move(refused.error()));
    co_return co_await on_engine(context, [body = std::move(body), actor = caller_actor(context)](ApiState state) {
        return DeadLettersApi::replay_bulk(std::move(state), body, actor);
    });
}

asio::awaitable<ToolOutcome> tool_discard_dead_letters(std::string_view name, ArgEntries arguments,
                                                       ToolContext& context) {
    auto args = read_bulk_dead_letters_args(name, std::move(arguments));
    if (!args) co_return ToolOutcome::error(service_error_json(args.error()));
    auto body = bulk_dead_letter_request<routes::BulkBody>(*args);
    if (auto refused = routes::select_bulk_dead_letters(body); !refused)
        co_return api_reply_to_tool_result(std::move(refused.error()));
    co_return co_await on_engine(context, [body = std::move(body), actor = caller_actor(context)](ApiState state) {
        return DeadLettersApi::discard_bulk(std::move(state), body, actor);
    });
}

asio::awaitable<ToolOutcome> tool_dead_letter_audit(std::string_view name, ArgEntries arguments, ToolContext& context) {
    return framed_tool<AuditArgs>(name, std::move(arguments), context, [](AuditArgs a, ToolContext& ctx) {
        routes::DeadLetterAuditQuery query{.dead_letter_id = a.dead_letter_id};
        if (a.limit) query.limit = a.limit->value;
        return on_engine(ctx, [query](ApiState state) { return DeadLettersApi::audit(std::move(state), query); });
    });
}

}  // namespace kelm::api::mcp
