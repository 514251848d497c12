// The two halves of the catalogue, appended in client order by
// build_tool_list.
#pragma once

#include <vector>

#include "api/mcp/tool_catalogue.hpp"

namespace kelm::api::mcp {

void add_flow_and_printer_tools(std::vector<ToolEntry>& tools);
void add_operations_tools(std::vector<ToolEntry>& tools);

}  // namespace kelm::api::mcp
