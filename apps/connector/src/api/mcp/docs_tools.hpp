// The handlers of the help and manual tools: the help catalogue's listing or
// one entry's full text, and the manual's page list, one page or one of its
// sections. Both read only what is compiled in.
#pragma once

#include <boost/asio/awaitable.hpp>

#include "api/mcp/tool_dispatch.hpp"

namespace kelm::api::mcp {

boost::asio::awaitable<ToolOutcome> tool_get_help(std::string_view tool, ArgEntries arguments, ToolContext& context);
boost::asio::awaitable<ToolOutcome> tool_read_docs(std::string_view tool, ArgEntries arguments, ToolContext& context);

}  // namespace kelm::api::mcp
