// The approval tools over the services of the approvals routes, which judge
// the caller themselves (`can_decide`, the approver rule, viewers refused);
// every call does blocking store work, so it runs on the pool.
#include "api/mcp/arg_readers.hpp"
#include "api/mcp/args_cases.hpp"
#include "api/mcp/operations_tools.hpp"
#include "api/mcp/tool_frame.hpp"
#include "api/routes/approvals.hpp"

namespace kelm::api::mcp {
namespace asio = boost::asio;
using pipeline::approvals::ApprovalDecision;
using routes::ApprovalsApi;

namespace {

// Approving and rejecting share this path and differ only in `decision`. The arguments are read
// first, so a bad one is answered as a tool error before any work reaches the pool. `name` and
// `context` are held as a view and a reference, and an `asio::awaitable` does not start until it
// is awaited, so what they refer to must live until the coroutine has finished.
asio::awaitable<ToolOutcome> decide(std::string_view name, ArgEntries arguments, ToolContext& context,
                                    ApprovalDecision decision) {
    auto args = read_decide_approval_args(name, std::move(arguments));
    if (!args) co_return ToolOutcome::error(service_error_json(args.error()));
    // `comment` is moved twice, from the arguments into the closure and from there into the call,
    // and the second move is why the lambda is `mutable`.
    co_return api_reply_to_tool_result(co_await run_blocking(
        context,
        [caller = context.principal, state = tool_state(context), id = args->id, comment = std::move(args->comment),
         decision]() mutable { return ApprovalsApi::decide(caller, state, id, decision, std::move(comment)); }));
}

}  // namespace

asio::awaitable<ToolOutcome> tool_list_approvals(std::string_view name, ArgEntries arguments, ToolContext& context) {
    return framed_tool<ListApprovalsArgs>(
        name, std::move(arguments), context, [](ListApprovalsArgs a, ToolContext& ctx) -> asio::awaitable<ToolOutcome> {
            // The `routes::` prefix picks the query type of the route; the argument type of this
            // tool has the same unqualified name.
            routes::ListApprovalsArgs query{.status = a.status, .node = a.node, .q = a.q, .mine = a.mine};
            // `limit` and `offset` are unwrapped from `Count` only when given. An absent one
            // leaves the query's own initial value standing, so this tool sets no page size
            // itself.
            if (a.limit) query.limit = a.limit->value;
            if (a.offset) query.offset = a.offset->value;
            co_return api_reply_to_tool_result(co_await run_blocking(
                ctx, [caller = ctx.principal, query = std::move(query)] { return ApprovalsApi::list(caller, query); }));
        });
}

// A bad id ends the call before anything is queued. The closure carries the principal because
// `get` takes the caller, as `list` and `decide` do.
asio::awaitable<ToolOutcome> tool_get_approval(std::string_view name, ArgEntries arguments, ToolContext& context) {
    auto args = read_approval_id_args(name, std::move(arguments));
    if (!args) co_return ToolOutcome::error(service_error_json(args.error()));
    co_return api_reply_to_tool_result(co_await run_blocking(
        context, [caller = context.principal, id = args->id] { return ApprovalsApi::get(caller, id); }));
}

// This is a plain function, not a coroutine: it hands back the awaitable of `decide` and adds no
// frame of its own. The tool name is passed through so that a reading error names the tool that
// was called.
asio::awaitable<ToolOutcome> tool_approve_approval(std::string_view name, ArgEntries arguments, ToolContext& context) {
    return decide(name, std::move(arguments), context, ApprovalDecision::Approved);
}

asio::awaitable<ToolOutcome> tool_reject_approval(std::string_view name, ArgEntries arguments, ToolContext& context) {
    return decide(name, std::move(arguments), context, ApprovalDecision::Rejected);
}

// It reads the same id type as `tool_get_approval`, so a decision's `comment` sent here is ignored
// as an undeclared member.
asio::awaitable<ToolOutcome> tool_resume_approval(std::string_view name, ArgEntries arguments, ToolContext& context) {
    auto args = read_approval_id_args(name, std::move(arguments));
    if (!args) co_return ToolOutcome::error(service_error_json(args.error()));
    // The state only: resuming is not a decision, so no caller is judged.
    co_return api_reply_to_tool_result(co_await run_blocking(
        context, [state = tool_state(context), id = args->id] { return ApprovalsApi::resume(state, id); }));
}

}  // namespace kelm::api::mcp
