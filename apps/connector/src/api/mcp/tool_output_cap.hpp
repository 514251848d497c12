// The size limit of a tool result: a value whose JSON text passes 48 KiB
// loses the back halves of its largest arrays, round by round, and says so;
// one that still does not fit is replaced by a preview of its text.
#pragma once

#include <cstddef>
#include <string>

#include <nlohmann/json.hpp>

namespace kelm::api::mcp {

inline constexpr std::size_t kToolOutputCap = 49'152;

// The text a tool result carries for `value` under the cap.
std::string capped_tool_text(nlohmann::json value);

// The MCP tool result: one text item with that text, and "isError".
nlohmann::json cap_tool_output(nlohmann::json value, bool is_error);

}  // namespace kelm::api::mcp
