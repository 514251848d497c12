// The handlers of the line-assurance tools: job search, lots, recalls, the
// line board and report, scans. Each calls the line-assurance read its HTTP
// route calls and builds the tool's value itself.
#pragma once

#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "api/mcp/arg_reader.hpp"
#include "api/mcp/tool_context.hpp"
#include "api/mcp/tool_outcome.hpp"

namespace kelm::assurance {
struct AssuranceError;
}

namespace kelm::api::mcp {

// {"error": message, "ok": false}: the kind stays behind, and no status.
nlohmann::json assurance_error_result(const assurance::AssuranceError& error);

boost::asio::awaitable<ToolOutcome> tool_traceability_jobs(std::string_view name, ArgEntries arguments,
                                                           ToolContext& context);
boost::asio::awaitable<ToolOutcome> tool_list_lots(std::string_view name, ArgEntries arguments, ToolContext& context);
boost::asio::awaitable<ToolOutcome> tool_lot_recall(std::string_view name, ArgEntries arguments, ToolContext& context);
boost::asio::awaitable<ToolOutcome> tool_line_board(std::string_view name, ArgEntries arguments, ToolContext& context);
boost::asio::awaitable<ToolOutcome> tool_line_report(std::string_view name, ArgEntries arguments, ToolContext& context);
boost::asio::awaitable<ToolOutcome> tool_report_scan(std::string_view name, ArgEntries arguments, ToolContext& context);

}  // namespace kelm::api::mcp
