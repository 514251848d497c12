// The handlers of the operations tools: the pipeline dead letters, the
// sampled traces, the push dead letters, the approvals and the CSV form of a
// reconcile report. Each reads its argument type and answers what the HTTP
// route's service operation answers.
#pragma once

#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "api/mcp/arg_reader.hpp"
#include "api/mcp/tool_context.hpp"
#include "api/mcp/tool_outcome.hpp"

namespace kelm::api::mcp {

#define KELM_TOOL_HANDLER(fn) \
    boost::asio::awaitable<ToolOutcome> fn(std::string_view name, ArgEntries arguments, ToolContext& context)

KELM_TOOL_HANDLER(tool_list_traces);
KELM_TOOL_HANDLER(tool_get_trace);
KELM_TOOL_HANDLER(tool_pipeline_dead_letters);
KELM_TOOL_HANDLER(tool_get_dead_letter);
KELM_TOOL_HANDLER(tool_edit_dead_letter);
KELM_TOOL_HANDLER(tool_replay_dead_letter);
KELM_TOOL_HANDLER(tool_discard_dead_letter);
KELM_TOOL_HANDLER(tool_replay_dead_letters);
KELM_TOOL_HANDLER(tool_discard_dead_letters);
KELM_TOOL_HANDLER(tool_dead_letter_audit);
KELM_TOOL_HANDLER(tool_push_dead_letters);
KELM_TOOL_HANDLER(tool_replay_push_dead);

KELM_TOOL_HANDLER(tool_list_approvals);
KELM_TOOL_HANDLER(tool_get_approval);
KELM_TOOL_HANDLER(tool_approve_approval);
KELM_TOOL_HANDLER(tool_reject_approval);
KELM_TOOL_HANDLER(tool_resume_approval);

// The CSV form only; the report form waits for the reconcile reports API.
KELM_TOOL_HANDLER(tool_get_reconcile_report);

#undef KELM_TOOL_HANDLER

}  // namespace kelm::api::mcp
