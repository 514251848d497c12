// The two tool requests of the MCP endpoint. tools/list offers the tools the
// caller's role and the read-only setting allow; tools/call checks the name,
// the read-only setting, the caller and its role, dispatches, logs, audits
// and caps the result.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "api/mcp/arg_reader.hpp"
#include "api/mcp/tool_context.hpp"
#include "api/mcp/tool_outcome.hpp"
#include "iam/identity.hpp"
#include "iam/store/audit_log.hpp"

namespace kelm::api::mcp {

// The response text of tools/list for a caller of `role`.
std::string tool_list_response_text(const nlohmann::json& id, iam::Role role, bool read_only);

using ToolDispatch = std::function<boost::asio::awaitable<ToolOutcome>(std::string_view name, ArgEntries arguments,
                                                                       ToolContext& context)>;

// What the endpoint lends every call.
struct ToolCallEnv {
    bool read_only = false;
    std::shared_ptr<const ToolShared> shared;
    std::shared_ptr<iam::AuditLog> audit;  // null: no rows
    // Where rows are written; unset: in place.
    std::optional<boost::asio::any_io_executor> blocking;
    ToolDispatch dispatch;  // unset: dispatch_tool_call
};

// What tools/call takes from its HTTP request, copied before the call runs.
struct ToolCallRequest {
    std::string name;
    std::optional<ArgEntries> arguments;  // absent or null: none
    std::optional<iam::Identity> caller;
    McpSessionKey session_key;
    std::optional<std::string> request_id;
    std::optional<std::string> ip;
};

// The tool result. A call cancelled while its handler waits ends with the
// cancellation; a tool with an audit action still gets its row first.
boost::asio::awaitable<nlohmann::json> call_tool(ToolCallRequest request, ToolCallEnv env);

}  // namespace kelm::api::mcp
