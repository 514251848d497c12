// Who may list and call each MCP tool, and which audit action its calls are
// recorded under: one row per tool, in catalogue order, beside the catalogue
// and the dispatch table.
#pragma once

#include <optional>
#include <span>
#include <string_view>

#include "iam/role.hpp"

namespace kelm::api::mcp {

struct ToolPolicy {
    std::string_view name;
    std::optional<std::string_view> action;  // absent: a success is not audited
    iam::Role min_role = iam::Role::Admin;
};

std::span<const ToolPolicy> tool_policies();

// The row of a tool by exact name; a name without one needs admin and has
// no action.
ToolPolicy tool_policy(std::string_view name);

}  // namespace kelm::api::mcp
