// The MCP server's read-only context: the deployed flow and every manual
// page as resources, and the commissioning checklist as the one prompt.
#pragma once

#include <optional>
#include <string_view>

#include "api/api_state.hpp"
#include "api/mcp/mcp_protocol.hpp"

namespace kelm::api::mcp {

// resources/list, resources/read, prompts/list and prompts/get; none for any
// other method.
std::optional<RpcAnswer> answer_context_request(const RpcMessage& message, const ApiState& state);

// The prompt's text, as prompts/get sends it.
std::string_view commission_checklist();

}  // namespace kelm::api::mcp
