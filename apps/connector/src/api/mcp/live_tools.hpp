// The handlers of the live-data and debugging tools: firing an inject source
// and posting an ingest record (each optionally with the debug samples it
// caused), the last record of a route key, polling an SFTP or IMAP source
// now, the node counters and a short listen on the debug stream.
#pragma once

#include <boost/asio/awaitable.hpp>

#include "api/mcp/tool_dispatch.hpp"

namespace kelm::api::mcp {

#define KELM_TOOL(name) \
    boost::asio::awaitable<ToolOutcome> name(std::string_view tool, ArgEntries arguments, ToolContext& context)
KELM_TOOL(tool_inject_source);
KELM_TOOL(tool_send_ingest);
KELM_TOOL(tool_last_record);
KELM_TOOL(tool_poll_source);
KELM_TOOL(tool_get_node_stats);
KELM_TOOL(tool_watch_debug);
#undef KELM_TOOL

}  // namespace kelm::api::mcp
