// The package tools: the installed listing (with the catalogue view on
// request), install or upgrade from the catalogue, and uninstall, each over
// the packages API's own operations, so a tool answers as the route does.
#pragma once

#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "api/mcp/arg_reader.hpp"
#include "api/mcp/tool_context.hpp"
#include "api/mcp/tool_outcome.hpp"

namespace kelm::api::mcp {

boost::asio::awaitable<ToolOutcome> tool_list_packages(std::string_view name, ArgEntries arguments,
                                                       ToolContext& context);
boost::asio::awaitable<ToolOutcome> tool_install_package(std::string_view name, ArgEntries arguments,
                                                         ToolContext& context);
boost::asio::awaitable<ToolOutcome> tool_uninstall_package(std::string_view name, ArgEntries arguments,
                                                           ToolContext& context);

}  // namespace kelm::api::mcp
