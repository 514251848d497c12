// The case tools over the cases service of the HTTP routes, which checks,
// selects and writes the history itself; the changing tools pass the
// caller's name as the actor. Every call does blocking store work, so it
// runs on the pool.
#include "api/mcp/args_cases.hpp"
#include "api/mcp/args_shared.hpp"
#include "api/mcp/operations_tools.hpp"
#include "api/mcp/tool_frame.hpp"
#include "api/routes/cases.hpp"
#include "core/text.hpp"

namespace kelm::api::mcp {
namespace asio = boost::asio;
namespace act = pipeline::reconcile_store::case_action;
using routes::CasesApi;

namespace {

// `Args` read, then `service(args, state, caller's name, the call's audit
// row)` on the pool.
template <class Args, class Service>
asio::awaitable<ToolOutcome> case_tool(std::string_view name, ArgEntries arguments, ToolContext& context,
                                       Service service) {
    // The work is split in two: `framed_tool` reads `Args` and hands over the finished value, and
    // the lambda takes it to the pool. `service` is captured by copy because the tool function has
    // returned its awaitable by the time the lambda runs.
    return framed_tool<Args>(
        name, std::move(arguments), context, [service](Args a, ToolContext& ctx) -> asio::awaitable<ToolOutcome> {
            // Everything the pool work uses is captured by value: the arguments are moved in, the
            // state and the caller's name are copied. The service sees the audit row as a plain
            // pointer, so the captured `audit` has to keep the row alive until the service
            // returns.
            co_return api_reply_to_tool_result(co_await run_blocking(
                ctx, [service, a = std::move(a), state = tool_state(ctx), actor = ctx.principal.name,
                      audit = ctx.audit_note] { return service(a, state, actor, audit.get()); }));
        });
}

// Member for member; not given stays not given.
routes::CaseListQuery case_query(const ListCasesArgs& a) {
    // The filters are optional on both sides and pass through unread, so a bad day or amount is
    // left to the service to refuse.
    routes::CaseListQuery q{.status = a.status,
                            .ledger = a.ledger,
                            .kind = a.kind,
                            .day = a.day,
                            .from = a.from,
                            .to = a.to,
                            .min_amount = a.min_amount,
                            .max_amount = a.max_amount,
                            .assignee = a.assignee,
                            .q = a.q,
                            .min_age_days = a.min_age_days,
                            .sort = a.sort};
    // Set only when given. Without a limit or an offset, `q` keeps the defaults that
    // `CaseListQuery` itself declares, and those are not repeated here.
    if (a.limit) q.limit = a.limit->value;
    if (a.offset) q.offset = a.offset->value;
    return q;
}

// The service's bulk request: listed ids, even none, drop the filter, and
// the tool never confirms a run over every active case.
routes::BulkCaseBody bulk_request(const BulkCasesArgs& a) {
    // `confirm_all` is fixed to false and no argument can change it. A call with neither ids nor a
    // filter therefore reaches the service unconfirmed, and the service decides on it.
    routes::BulkCaseBody b{.ids = a.ids,
                           .confirm_all = false,
                           .action = a.action,
                           .assignee = a.assignee,
                           .comment = a.comment,
                           .status = a.status,
                           .resolution = a.resolution,
                           .reference = a.reference};
    // The test is whether ids were given, not whether there are some. With `ids: []` and a filter
    // on a ledger, the filter is dropped and the request names no case; testing for an empty list
    // would turn it into a change of everything the filter matches.
    if (!a.ids && a.filter) {
        const BulkCasesFilter& f = *a.filter;
        b.filter = routes::CaseQueryBody{.status = f.status,
                                         .ledger = f.ledger,
                                         .kind = f.kind,
                                         .day = f.day,
                                         .from = f.from,
                                         .to = f.to,
                                         .min_amount = f.min_amount,
                                         .max_amount = f.max_amount,
                                         .assignee = f.assignee,
                                         .q = f.q,
                                         .min_age_days = f.min_age_days};
    }
    return b;
}

// Empty or white space only returns the case to the pool; any other text
// goes as written.
std::optional<std::string> given_assignee(const std::optional<std::string>& assignee) {
    // `"  "` becomes no assignee, while `" ops "` is passed on with its spaces, since the text is
    // tested here but not trimmed.
    if (!assignee || core::is_blank(*assignee)) return std::nullopt;
    return assignee;
}

}  // namespace

asio::awaitable<ToolOutcome> tool_list_cases(std::string_view name, ArgEntries arguments, ToolContext& context) {
    // The list and the summary read the same argument type and build their query with the same
    // `case_query`, so a filter added there reaches both, and both see one selection for the same
    // arguments.
    return case_tool<ListCasesArgs>(name, std::move(arguments), context,
                                    [](const ListCasesArgs& a, const ApiState& state, const std::string&, AuditCtx*) {
                                        return CasesApi::list(state, case_query(a));
                                    });
}

asio::awaitable<ToolOutcome> tool_case_summary(std::string_view name, ArgEntries arguments, ToolContext& context) {
    // Sort, limit and offset are passed here too, because the query is shared with the list.
    return case_tool<ListCasesArgs>(name, std::move(arguments), context,
                                    [](const ListCasesArgs& a, const ApiState& state, const std::string&, AuditCtx*) {
                                        return CasesApi::summary(state, case_query(a));
                                    });
}

asio::awaitable<ToolOutcome> tool_get_case(std::string_view name, ArgEntries arguments, ToolContext& context) {
    // A read: of the four values `case_tool` offers, it uses the arguments and the state and
    // leaves the actor and the audit row alone.
    return case_tool<CaseIdArgs>(name, std::move(arguments), context,
                                 [](const CaseIdArgs& a, const ApiState& state, const std::string&, AuditCtx*) {
                                     return CasesApi::get(state, a.id);
                                 });
}

asio::awaitable<ToolOutcome> tool_assign_case(std::string_view name, ArgEntries arguments, ToolContext& context) {
    return case_tool<AssignCaseArgs>(
        name, std::move(arguments), context,
        [](const AssignCaseArgs& a, const ApiState&, const std::string& actor, AuditCtx* audit) {
            // The change is made in the actor's name, which comes from the authenticated context
            // and not from an argument, so a caller cannot name somebody else. Assigning, setting
            // a status and the bulk change hand on the audit row; commenting and linking do not.
            return CasesApi::act(actor, a.id, act::Assign{given_assignee(a.assignee)}, audit);
        });
}

asio::awaitable<ToolOutcome> tool_comment_case(std::string_view name, ArgEntries arguments, ToolContext& context) {
    return case_tool<CommentCaseArgs>(name, std::move(arguments), context,
                                      [](const CommentCaseArgs& a, const ApiState&, const std::string& actor,
                                         AuditCtx*) { return CasesApi::act(actor, a.id, act::Comment{a.text}); });
}

asio::awaitable<ToolOutcome> tool_set_case_status(std::string_view name, ArgEntries arguments, ToolContext& context) {
    // The members of `act::Status` are filled by position: status, resolution, comment, reference.
    // Keep that order when changing either side, because two exchanged texts could still compile.
    return case_tool<SetCaseStatusArgs>(
        name, std::move(arguments), context,
        [](const SetCaseStatusArgs& a, const ApiState&, const std::string& actor, AuditCtx* audit) {
            return CasesApi::act(actor, a.id, act::Status{a.status, a.resolution, a.comment, a.reference}, audit);
        });
}

asio::awaitable<ToolOutcome> tool_link_case(std::string_view name, ArgEntries arguments, ToolContext& context) {
    // Both ids go through the route's `case_link_id` before they reach the action, so the tool and
    // the route read a given id by the same rule.
    return case_tool<LinkCaseArgs>(
        name, std::move(arguments), context,
        [](const LinkCaseArgs& a, const ApiState&, const std::string& actor, AuditCtx*) {
            return CasesApi::act(actor, a.id,
                                 act::Link{routes::case_link_id(a.dead_letter_id), routes::case_link_id(a.trace_id)});
        });
}

asio::awaitable<ToolOutcome> tool_bulk_update_cases(std::string_view name, ArgEntries arguments, ToolContext& context) {
    return case_tool<BulkCasesArgs>(
        name, std::move(arguments), context,
        [](const BulkCasesArgs& a, const ApiState&, const std::string& actor, AuditCtx* audit) {
            // `bulk_request` has already settled ids against filter, so the service gets at most
            // one of the two.
            return CasesApi::bulk_update(actor, bulk_request(a), {}, audit);
        });
}

}  // namespace kelm::api::mcp
