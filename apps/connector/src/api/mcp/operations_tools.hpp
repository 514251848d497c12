// The handlers of the operations tools: the pipeline dead letters, the
// sampled traces, the push dead letters, the reconciliation cases, the
// approvals, the go-live sign-off and the CSV form of a reconcile report.
// Each reads its argument type and answers what the HTTP route's service
// operation answers.
#pragma once

#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "api/mcp/arg_reader.hpp"
#include "api/mcp/tool_context.hpp"
#include "api/mcp/tool_outcome.hpp"

namespace kelm::api::mcp {

// The handlers here share this shape. The coroutine starts only when awaited, and it holds `name`
// as a view and `context` by reference, so the caller must keep both alive until the awaitable has
// finished.
boost::asio::awaitable<ToolOutcome> tool_list_traces(std::string_view name, ArgEntries arguments, ToolContext& context);
// An invocation that was not sampled answers 404 with `found` false and the id that was asked for.
boost::asio::awaitable<ToolOutcome> tool_get_trace(std::string_view name, ArgEntries arguments, ToolContext& context);
// Open letters come newest first. The documents are included only with `include_values`, and
// status words are case-sensitive: OPEN is refused with 422.
boost::asio::awaitable<ToolOutcome> tool_pipeline_dead_letters(std::string_view name, ArgEntries arguments,
                                                               ToolContext& context);
// The id must be a JSON number; the text "1" is refused while the arguments are read, before a
// lookup.
boost::asio::awaitable<ToolOutcome> tool_get_dead_letter(std::string_view name, ArgEntries arguments,
                                                         ToolContext& context);
boost::asio::awaitable<ToolOutcome> tool_edit_dead_letter(std::string_view name, ArgEntries arguments,
                                                          ToolContext& context);
// `to` is source or node, and `node` is refused unless `to` is node. A letter whose replay is
// still running answers 409, so two calls at once send it once.
boost::asio::awaitable<ToolOutcome> tool_replay_dead_letter(std::string_view name, ArgEntries arguments,
                                                            ToolContext& context);
// The change is recorded under the caller's name with `via` set to mcp.
boost::asio::awaitable<ToolOutcome> tool_discard_dead_letter(std::string_view name, ArgEntries arguments,
                                                             ToolContext& context);
// Without ids or a real filter the call needs `confirm_all`, else 422; a status of open or a blank
// source does not count as a filter. Letters are taken oldest first.
boost::asio::awaitable<ToolOutcome> tool_replay_dead_letters(std::string_view name, ArgEntries arguments,
                                                             ToolContext& context);
// Has the same guard as the bulk replay, and the guard answers before the check for an installed
// engine.
boost::asio::awaitable<ToolOutcome> tool_discard_dead_letters(std::string_view name, ArgEntries arguments,
                                                              ToolContext& context);
boost::asio::awaitable<ToolOutcome> tool_dead_letter_audit(std::string_view name, ArgEntries arguments,
                                                           ToolContext& context);
// A viewer gets the payload without registered secret values, as on the route; an operator gets it
// as stored.
boost::asio::awaitable<ToolOutcome> tool_push_dead_letters(std::string_view name, ArgEntries arguments,
                                                           ToolContext& context);
// A null `ids` moves the whole dead list, while an empty list or unknown ids move nothing and
// answer 0.
boost::asio::awaitable<ToolOutcome> tool_replay_push_dead(std::string_view name, ArgEntries arguments,
                                                          ToolContext& context);

// Without a status the active cases are listed; an unknown status word answers 400.
boost::asio::awaitable<ToolOutcome> tool_list_cases(std::string_view name, ArgEntries arguments, ToolContext& context);
boost::asio::awaitable<ToolOutcome> tool_get_case(std::string_view name, ArgEntries arguments, ToolContext& context);
boost::asio::awaitable<ToolOutcome> tool_case_summary(std::string_view name, ArgEntries arguments,
                                                      ToolContext& context);
// An absent, null or blank assignee returns the case to the pool. A call that would change nothing
// answers 422, as does a name over 120 characters or a resolved case.
boost::asio::awaitable<ToolOutcome> tool_assign_case(std::string_view name, ArgEntries arguments, ToolContext& context);
boost::asio::awaitable<ToolOutcome> tool_comment_case(std::string_view name, ArgEntries arguments,
                                                      ToolContext& context);
// Ignoring a case and writing it off each need a comment giving the reason.
boost::asio::awaitable<ToolOutcome> tool_set_case_status(std::string_view name, ArgEntries arguments,
                                                         ToolContext& context);
// Absent and null differ: an absent member leaves its link as it is and null clears it. Ids must
// be positive, and a call with neither member is refused.
boost::asio::awaitable<ToolOutcome> tool_link_case(std::string_view name, ArgEntries arguments, ToolContext& context);
// Listed ids win over a filter, even an empty list, and at most 500 are taken. A case that fails
// is reported in `failed` while the others are still changed, and the outcome is then not an
// error.
boost::asio::awaitable<ToolOutcome> tool_bulk_update_cases(std::string_view name, ArgEntries arguments,
                                                           ToolContext& context);

boost::asio::awaitable<ToolOutcome> tool_list_approvals(std::string_view name, ArgEntries arguments,
                                                        ToolContext& context);
// `can_decide` is worked out for the caller, so two callers may get different answers for one
// approval.
boost::asio::awaitable<ToolOutcome> tool_get_approval(std::string_view name, ArgEntries arguments,
                                                      ToolContext& context);
// Of two approvals at once one applies and the other answers 409.
boost::asio::awaitable<ToolOutcome> tool_approve_approval(std::string_view name, ArgEntries arguments,
                                                          ToolContext& context);
boost::asio::awaitable<ToolOutcome> tool_reject_approval(std::string_view name, ArgEntries arguments,
                                                         ToolContext& context);
// Resumes only a failed or interrupted approval; otherwise 409.
boost::asio::awaitable<ToolOutcome> tool_resume_approval(std::string_view name, ArgEntries arguments,
                                                         ToolContext& context);

boost::asio::awaitable<ToolOutcome> tool_posting_status(std::string_view name, ArgEntries arguments,
                                                        ToolContext& context);
boost::asio::awaitable<ToolOutcome> tool_request_go_live(std::string_view name, ArgEntries arguments,
                                                         ToolContext& context);
boost::asio::awaitable<ToolOutcome> tool_approve_go_live(std::string_view name, ArgEntries arguments,
                                                         ToolContext& context);
boost::asio::awaitable<ToolOutcome> tool_reject_go_live(std::string_view name, ArgEntries arguments,
                                                        ToolContext& context);

// The report with its exceptions, or with `csv` its CSV form.
boost::asio::awaitable<ToolOutcome> tool_list_reconcile_reports(std::string_view name, ArgEntries arguments,
                                                                ToolContext& context);
boost::asio::awaitable<ToolOutcome> tool_ledger_tally(std::string_view name, ArgEntries arguments,
                                                      ToolContext& context);
// With `csv` an unknown id answers without `http_status`; without it, the answer is the route's
// 404.
boost::asio::awaitable<ToolOutcome> tool_get_reconcile_report(std::string_view name, ArgEntries arguments,
                                                              ToolContext& context);

}  // namespace kelm::api::mcp
