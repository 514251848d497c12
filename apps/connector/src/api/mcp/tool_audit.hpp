// The audit rows of MCP tool calls: a call refused for its role, and a
// completed call of a tool with an audit action. Method "MCP", the path
// names the tool; there is no target and no HTTP status.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "api/request_context.hpp"
#include "iam/identity.hpp"
#include "iam/store/audit_log.hpp"

namespace kelm::api::mcp {

// What the rows of one call say about its request.
struct ToolCallFacts {
    std::string name;
    iam::Identity caller;
    std::optional<std::string> request_id;
    std::optional<std::string> ip;
};

inline constexpr std::string_view kClientWentAway = "the client went away before the call finished";

iam::AuditEvent tool_denied_event(const ToolCallFacts& facts, std::optional<std::string_view> action,
                                  iam::Role required);

// The note's detail and error are taken out of it. `value` is the handler's
// value when it failed; `error` replaces what the value says (a dropped
// call).
iam::AuditEvent tool_completed_event(const ToolCallFacts& facts, std::string_view action, AuditCtx& note, bool is_error,
                                     const nlohmann::json* value, std::optional<std::string_view> error = std::nullopt);

// The first `max_chars` characters of `text`, never cutting one apart.
std::string first_chars(std::string_view text, std::size_t max_chars);

}  // namespace kelm::api::mcp
