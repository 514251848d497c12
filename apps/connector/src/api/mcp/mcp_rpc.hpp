// One JSON-RPC message of the MCP endpoint as read from a POST body: a
// request, a notification or a response, with the tool arguments kept as
// written (repeated names included) for the argument readers.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include <nlohmann/json.hpp>

#include "api/mcp/arg_reader.hpp"

namespace kelm::api::mcp {

inline constexpr int kParseError = -32700;
inline constexpr int kInvalidRequest = -32600;
inline constexpr int kMethodNotFound = -32601;
inline constexpr int kInvalidParams = -32602;
inline constexpr int kInternalError = -32603;
inline constexpr int kResourceNotFound = -32002;
inline constexpr int kUnsupportedProtocolVersion = -32022;

struct RpcMessage {
    enum class Kind { Request, Notification, Response } kind = Kind::Request;
    nlohmann::json id;  // string or integer; null for notifications
    std::string method;
    // The params object (a repeated name keeps its last value); null when
    // absent. An object `arguments` is read into `arguments` and stands here
    // as an empty object.
    nlohmann::json params;
    // params.arguments member by member as written; none when absent.
    std::optional<ArgEntries> arguments;
};

struct RpcError {
    int code = kInvalidRequest;
    std::string message;
    nlohmann::json id;  // the request's id when it could be read, else null
};

// The body as one message; -32700 for text that is not JSON, -32600 for
// JSON that is not a single well-formed message (batches included).
std::variant<RpcMessage, RpcError> read_rpc_message(std::string_view body);

// The tool a tools/call message names, read from the text without building
// any of the message; none when the text names none. For judging a large body
// before it is read whole.
std::optional<std::string> called_tool_name(std::string_view body);

// {"id":…,"jsonrpc":"2.0","result":…}
std::string rpc_result_text(const nlohmann::json& id, nlohmann::json result);
// {"error":{"code":…,"message":…[,"data":…]},"id":…,"jsonrpc":"2.0"}
std::string rpc_error_text(const nlohmann::json& id, int code, std::string_view message,
                           const nlohmann::json* data = nullptr);

}  // namespace kelm::api::mcp
