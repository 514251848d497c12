// Output nodes: the node kinds whose work leaves the flow, so that a path
// through the flow that reaches one of them is not wasted. The flow compiler
// warns about flows without one and nodes that reach none.
#pragma once

#include <string>
#include <unordered_set>
#include <vector>

#include "nodes/node_spec.hpp"

namespace kelm::pipeline::nodes {

// http, sink, printer, ledger, reconcile, soap, email, sftp and verify
// always; sql only when its `mode` is exactly "execute"; no other kind.
bool is_output_node(const NodeSpec& spec);

// The `id` of every output node in the list, a repeated id once.
std::unordered_set<std::string> output_node_ids(const std::vector<NodeSpec>& specs);

}  // namespace kelm::pipeline::nodes
