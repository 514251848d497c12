// The handlers of the printer tools: thin fronts of the printers API's
// services, so a tool and its route answer alike.
#pragma once

#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "api/mcp/arg_reader.hpp"
#include "api/mcp/tool_context.hpp"
#include "api/mcp/tool_outcome.hpp"

namespace kelm::api::mcp {

boost::asio::awaitable<ToolOutcome> tool_list_printers(std::string_view name, ArgEntries arguments,
                                                       ToolContext& context);
boost::asio::awaitable<ToolOutcome> tool_get_printer(std::string_view name, ArgEntries arguments, ToolContext& context);
boost::asio::awaitable<ToolOutcome> tool_upsert_printer(std::string_view name, ArgEntries arguments,
                                                        ToolContext& context);
boost::asio::awaitable<ToolOutcome> tool_remove_printer(std::string_view name, ArgEntries arguments,
                                                        ToolContext& context);
boost::asio::awaitable<ToolOutcome> tool_import_printers(std::string_view name, ArgEntries arguments,
                                                         ToolContext& context);
boost::asio::awaitable<ToolOutcome> tool_printer_status(std::string_view name, ArgEntries arguments,
                                                        ToolContext& context);
boost::asio::awaitable<ToolOutcome> tool_run_printer_job(std::string_view name, ArgEntries arguments,
                                                         ToolContext& context);
boost::asio::awaitable<ToolOutcome> tool_list_printer_lines(std::string_view name, ArgEntries arguments,
                                                            ToolContext& context);
boost::asio::awaitable<ToolOutcome> tool_printer_jobs(std::string_view name, ArgEntries arguments,
                                                      ToolContext& context);

}  // namespace kelm::api::mcp
