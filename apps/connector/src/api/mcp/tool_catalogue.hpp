// The MCP tool catalogue: the 107 tool entries in their fixed order, each
// with its name, description, input schema and class, and the JSON form a
// client receives for one entry.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "api/mcp/input_schema.hpp"
#include "api/mcp/tool_effect.hpp"

namespace kelm::core {
class JsonWriter;
}

namespace kelm::api::mcp {

struct ToolEntry {
    std::string_view name;
    std::string_view description;
    SharedSchema input_schema;
    ToolEffect effect = ToolEffect::Read;
};

// The entry of a tool taking argument type T.
template <class T>
ToolEntry tool_with_input_schema(std::string_view name, std::string_view description, ToolEffect effect) {
    const auto& schema = input_schema_for<T>();
    if (!schema) schema_fault(invalid_input_schema(name, schema.error().message));
    return ToolEntry{name, description, *schema, effect};
}

// Every tool, in catalogue order; the same list on every call.
std::vector<ToolEntry> build_tool_list();

// {"name":…,"description":…,"inputSchema":…,"annotations":{"readOnlyHint":…,
// "destructiveHint":…,"idempotentHint":…,"openWorldHint":…}} in that order.
void write_tool_entry(core::JsonWriter& w, const ToolEntry& tool);
std::string tool_entry_json_text(const ToolEntry& tool);

}  // namespace kelm::api::mcp
