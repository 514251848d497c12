// The handlers of the status, configuration and source tools: the service's
// status with the MCP setting and a summary of the live flow, the masked
// configuration, the secret names, and the sources with the run-time ones
// added and removed.
#pragma once

#include <boost/asio/awaitable.hpp>

#include "api/mcp/tool_dispatch.hpp"

namespace kelm::api::mcp {

#define KELM_TOOL(name) \
    boost::asio::awaitable<ToolOutcome> name(std::string_view tool, ArgEntries arguments, ToolContext& context)
KELM_TOOL(tool_get_status);
KELM_TOOL(tool_get_config);
KELM_TOOL(tool_list_secrets);
KELM_TOOL(tool_list_sources);
KELM_TOOL(tool_add_source);
KELM_TOOL(tool_remove_source);
#undef KELM_TOOL

}  // namespace kelm::api::mcp
