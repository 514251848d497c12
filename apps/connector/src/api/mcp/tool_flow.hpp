// The handlers of the flow and draft tools: reading, checking, dry-running,
// deploying and rolling back the flow, checking a script, and staging edits
// in the caller's session draft.
#pragma once

#include <expected>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "api/mcp/tool_dispatch.hpp"
#include "flow/model/flow_doc.hpp"

namespace kelm::api::mcp {

struct FlowSource {
    pipeline::model::FlowDoc doc;
    std::string label;  // "argument", "draft" or "live"
};

// The state the HTTP routes reach; empty in a context without one.
const ApiState& tool_api_state(const ToolContext& context);

// The `flow` argument, else the caller's draft, else the live flow.
std::expected<FlowSource, nlohmann::json> load_flow_source(const std::optional<nlohmann::json>& flow,
                                                           const ToolContext& context,
                                                           const pipeline::PipelineExecutor& engine);

#define KELM_TOOL(name) \
    boost::asio::awaitable<ToolOutcome> name(std::string_view tool, ArgEntries arguments, ToolContext& context)
KELM_TOOL(tool_get_flow);
KELM_TOOL(tool_validate_flow);
KELM_TOOL(tool_test_flow);
KELM_TOOL(tool_deploy_flow);
KELM_TOOL(tool_rollback);
KELM_TOOL(tool_validate_script);
KELM_TOOL(tool_get_draft);
KELM_TOOL(tool_discard_draft);
KELM_TOOL(tool_deploy_draft);
KELM_TOOL(tool_upsert_nodes);
KELM_TOOL(tool_remove_nodes);
KELM_TOOL(tool_connect);
KELM_TOOL(tool_disconnect);
KELM_TOOL(tool_create_flow_tab);
#undef KELM_TOOL

}  // namespace kelm::api::mcp
