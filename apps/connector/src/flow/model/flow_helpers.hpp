// Two small helpers over flow document nodes and edges: building the edge
// between two node ids (the package probe flow wires its nodes with it),
// and walking the enabled "app:" sources of a node list (the keys under
// which apps reach a flow).
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "flow/model/flow_doc.hpp"

namespace kelm::pipeline::model {

// Id "{from}->{to}", port "out", no further members. Nothing is checked.
FlowEdge make_flow_edge(std::string_view from, std::string_view to);

struct FlowNodeCursor {
    std::vector<FlowNode>::const_iterator at;
    std::vector<FlowNode>::const_iterator end;
};

// The whole `match` text of the next `source` node from the cursor whose
// `disabled` is not the boolean true and whose `match` is a string starting
// "app:" (case matters), moving the cursor past it; none at the end. Texts
// come in node order, once for each node that carries them.
std::optional<std::string> next_app_source_match(FlowNodeCursor& cursor);

}  // namespace kelm::pipeline::model
