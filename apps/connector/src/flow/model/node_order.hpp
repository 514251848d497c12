// The canonical order of a flow document's nodes, used when the document is
// exported to files and imported back, so that the same flow always gives
// the same files: nodes grouped by the position of their flow (tab) in the
// document's flow list, then by id, byte by byte. Also which flow a node
// belongs to, for the checks of sub-flows.
#pragma once

#include <cstddef>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "flow/model/flow_doc.hpp"

namespace kelm::pipeline::model {

// Flow id to its position in the document's flow list.
using FlowPositions = std::map<std::string, std::size_t, std::less<>>;

// Positions in list order; a repeated id keeps its first position.
FlowPositions flow_positions(const std::vector<FlowMeta>& flows);

// The position of the node's flow: its `flow` member when that is a string,
// else `default_flow`; an id the map lacks gives the largest std::size_t,
// after every listed flow.
std::size_t node_flow_id(const FlowPositions& positions, std::string_view default_flow, const JsonMembers& fields);

// A set of flow ids, looked up without copying the id.
using FlowIdSet = std::set<std::string, std::less<>>;

// True when the node's flow is in `flows`: its `flow` member when that is a
// string, else the id of the document's first flow ("" without flows). An
// empty set holds no flow.
bool node_in_flows(const FlowIdSet& flows, const FlowDoc& doc, const JsonMembers& fields);

// Stable sort by (flow position, id compared byte by byte); nodes equal on
// both keep their relative order.
void sort_nodes(std::vector<FlowNode>& nodes, const FlowPositions& positions, std::string_view default_flow);

}  // namespace kelm::pipeline::model
