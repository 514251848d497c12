/*
 * Builds the tool list in one vector: flow and printer entries first, operations entries after.
 */
#include "api/mcp/tool_list_parts.hpp"

namespace kelm::api::mcp {

std::vector<ToolEntry> build_tool_list() {
    std::vector<ToolEntry> tools;
    tools.reserve(107);
    add_flow_and_printer_tools(tools);
    add_operations_tools(tools);
    return tools;
}

}  // namespace kelm::api::mcp
