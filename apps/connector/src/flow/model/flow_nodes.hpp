// Questions about the nodes of a flow document: which ones run, the node a
// qualified (sub-flow inlined) id stands for, and the compensation nodes a
// set of nodes names.
#pragma once

#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "flow/model/flow_doc.hpp"

namespace kelm::pipeline::model {

// The flow a node stands on: its `flow` member when that is a string, else
// `default_flow`.
std::string_view node_flow(const FlowNode& node, std::string_view default_flow);
// Whether the node's `disabled` member is the boolean true.
bool node_disabled(const FlowNode& node);

// Whether the node runs: not a comment, not disabled, and on a flow that is
// not in `disabled_flows` (a flow id no flow of the document has counts as
// enabled).
bool is_active(const FlowNode& node, const std::set<std::string, std::less<>>& disabled_flows,
               std::string_view default_flow);

// The nodes that run, in document order: not comments, not disabled, and on
// a flow that is not disabled. `default_flow` is the first flow's id, or
// "main" in a document without flows.
std::vector<const FlowNode*> active_nodes(const std::vector<FlowNode>& nodes,
                                          const std::set<std::string, std::less<>>& disabled_flows,
                                          std::string_view default_flow);

// The id of the node that a qualified id ("call::inner::node", segments
// joined with "::") ends at: the last segment that is a node's id, walking
// from the last to the first; none when no segment is.
std::optional<std::string> qualified_name(const std::vector<FlowNode>& nodes, std::string_view qualified_id);

}  // namespace kelm::pipeline::model
