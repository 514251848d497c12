// The MCP requests the endpoint answers itself, and the version rules every
// request other than initialize passes first: which protocol version it runs
// under, or why it is refused.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include <nlohmann/json.hpp>

#include "api/mcp/mcp_rpc.hpp"
#include "api/mcp/mcp_sessions.hpp"

namespace kelm::api::mcp {

// The answer to one request: its result, or a JSON-RPC error.
struct RpcAnswer {
    std::optional<nlohmann::json> result;
    int code = 0;
    std::string message;
    std::optional<nlohmann::json> data;

    static RpcAnswer ok(nlohmann::json result) { return RpcAnswer{std::move(result), 0, {}, std::nullopt}; }
    static RpcAnswer error(int code, std::string message, std::optional<nlohmann::json> data = std::nullopt) {
        return RpcAnswer{std::nullopt, code, std::move(message), std::move(data)};
    }
};

// The version a request runs under: the one its `_meta` names, else its
// session's; none when it has neither (a refusal is an answer).
using RequestVersion = std::variant<std::optional<std::string>, RpcAnswer>;
RequestVersion request_version(const RpcMessage& message, const McpSession* session);

// The requests answered without a tool, resource or prompt: server/discover,
// ping, the defaults, the task methods and unknown methods.
RpcAnswer answer_protocol_request(const RpcMessage& message, std::string_view version, bool read_only);

// The response text; for requests of revision 2026-07-28 or later the
// resource-not-found code goes out as invalid params.
std::string rpc_answer_text(const nlohmann::json& id, const RpcAnswer& answer, std::string_view version);

}  // namespace kelm::api::mcp
