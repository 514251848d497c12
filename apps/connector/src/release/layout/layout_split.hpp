// The canonical order of a flow document that both the layout writer and
// the reader use, so a layout read back equals the document it came from.
#pragma once

#include <cstddef>
#include <map>
#include <string>

#include "flow/model/flow_doc.hpp"

namespace kelm::release::layout {

using pipeline::model::FlowDoc;
using pipeline::model::FlowNode;

// A node of no known flow sorts after every other.
inline constexpr std::size_t kUnknownFlow = static_cast<std::size_t>(-1);

// The position of the node's flow: its `flow` member when that is a string,
// else the default flow's id, looked up in `positions`.
std::size_t node_flow_index(const std::map<std::string, std::size_t, std::less<>>& positions,
                            const std::string& default_flow, const FlowNode& node);

// A normalised copy: nodes by their flow's position then id, edges by their
// `from` node's flow then id, from, from_port, to. Flows and the other
// members keep their order.
FlowDoc split_by_flow(const FlowDoc& doc);

}  // namespace kelm::release::layout
