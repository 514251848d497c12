// The tool dispatcher: the one handler whose name equals the requested name
// byte for byte, found without allocating (names grouped by length), given
// the call's arguments and context and awaited.
#pragma once

#include <span>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "api/mcp/arg_reader.hpp"
#include "api/mcp/tool_context.hpp"
#include "api/mcp/tool_outcome.hpp"

namespace kelm::api::mcp {

// Every handler takes the name it was called under (for its argument
// message), the arguments object's entries and the context.
using ToolHandler = boost::asio::awaitable<ToolOutcome> (*)(std::string_view name, ArgEntries arguments,
                                                            ToolContext& context);

struct ToolRoute {
    std::string_view name;
    ToolHandler handler;
};

// One row per tool, in catalogue order.
std::span<const ToolRoute> tool_routes();

// The handler of exactly that name, or null.
ToolHandler find_tool_handler(std::string_view name);

// The handler's outcome unchanged; "unknown tool `{name}`" for a name no
// row has, the arguments unread.
boost::asio::awaitable<ToolOutcome> dispatch_tool_call(std::string_view name, ArgEntries arguments,
                                                       ToolContext& context);

// The answer of a tool whose handler is not built yet.
boost::asio::awaitable<ToolOutcome> tool_not_available(std::string_view name, ArgEntries arguments,
                                                       ToolContext& context);

}  // namespace kelm::api::mcp
