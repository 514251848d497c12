// The go-live tools over the bodies of the go-live routes: the store judges
// the caller (designated approver, a second person), so a tool call meets
// the same sign-off rules as the dashboard. Every call does blocking store
// work, so it runs on the pool.
#include "api/mcp/arg_readers.hpp"
#include "api/mcp/args_cases.hpp"
#include "api/mcp/operations_tools.hpp"
#include "api/mcp/tool_frame.hpp"
#include "api/routes/approvals.hpp"
#include "api/routes/golive.hpp"

namespace kelm::api::mcp {
namespace asio = boost::asio;
using routes::GoLiveApi;

namespace {

// Approving and rejecting share this path and differ only in the flag. Bad arguments return before
// the route body is called, so they leave nothing in the audit note; after that, a refusal and a
// success are both passed to the audit call.
asio::awaitable<ToolOutcome> decide(std::string_view name, ArgEntries arguments, ToolContext& context, bool approve) {
    auto args = read_decide_go_live_args(name, std::move(arguments));
    if (!args) co_return ToolOutcome::error(service_error_json(args.error()));
    // The job owns its caller, state and comment because it runs on a pool thread; `mutable` lets
    // it move the comment on into the route body.
    ApiReply reply = co_await run_blocking(
        context, [caller = context.principal, state = tool_state(context), id = args->id,
                  comment = std::move(args->comment), approve]() mutable {
            return GoLiveApi::decide(state, caller, id, std::move(comment), approve);
        });
    // Must come before the return, which moves the reply away.
    routes::audit_golive_decision(context.audit_note.get(), reply, approve);
    co_return api_reply_to_tool_result(std::move(reply));
}

}  // namespace

asio::awaitable<ToolOutcome> tool_posting_status(std::string_view name, ArgEntries arguments, ToolContext& context) {
    auto args = read_no_args(name, std::move(arguments));
    if (!args) co_return ToolOutcome::error(service_error_json(args.error()));
    co_return api_reply_to_tool_result(co_await run_blocking(
        context, [state = tool_state(context)] { return routes::ApprovalsApi::posting_status(state); }));
}

asio::awaitable<ToolOutcome> tool_request_go_live(std::string_view name, ArgEntries arguments, ToolContext& context) {
    // The body lambda captures nothing and takes its arguments by value: it is a coroutine, and
    // captures would live in the closure, not in its frame.
    return framed_tool<RequestGoLiveArgs>(
        name, std::move(arguments), context,
        [](RequestGoLiveArgs a, ToolContext& ctx) -> asio::awaitable<ToolOutcome> {
            // Stays in this coroutine's frame across the wait, so the pool job can borrow it by
            // reference and the audit call can still read it afterwards.
            routes::GoLiveRequestBody body{.var = std::move(a.var), .value = std::move(a.value),
                                           .reason = std::move(a.reason)};
            ApiReply reply = co_await run_blocking(
                ctx, [caller = ctx.principal, state = tool_state(ctx), &body] {
                    return GoLiveApi::request(state, caller, body);
                });
            // Called for a refused filing too, and before the reply is moved into the result.
            routes::audit_golive_filing(ctx.audit_note.get(), body, reply);
            co_return api_reply_to_tool_result(std::move(reply));
        });
}

asio::awaitable<ToolOutcome> tool_approve_go_live(std::string_view name, ArgEntries arguments, ToolContext& context) {
    return decide(name, std::move(arguments), context, true);
}

asio::awaitable<ToolOutcome> tool_reject_go_live(std::string_view name, ArgEntries arguments, ToolContext& context) {
    return decide(name, std::move(arguments), context, false);
}

}  // namespace kelm::api::mcp
