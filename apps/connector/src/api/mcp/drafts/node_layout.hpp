// Positions for the nodes a deployed document leaves unplaced: columns by
// the longest chain of edges leading to a node, a node beside its placed
// predecessor on the same row, never on the grid cell of another node.
// Placed nodes never move.
#pragma once

#include <optional>
#include <utility>

#include "flow/model/flow_doc.hpp"

namespace kelm::api::mcp::drafts {

// Both `x` and `y` numbers of any kind, else none.
std::optional<std::pair<double, double>> node_position(const pipeline::model::JsonMembers& fields);

// Writes `x` and `y` (numbers with a fraction part) into every unplaced node.
void layout_unplaced_nodes(pipeline::model::FlowDoc& doc);

}  // namespace kelm::api::mcp::drafts
