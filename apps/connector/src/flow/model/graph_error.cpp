// Texts of the pipeline graph errors.
#include "flow/model/graph_error.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

namespace kelm::pipeline::model {

// The switch has no default, so a compiler that checks enum switches can point out a new kind
// without a text. The empty string at the end is reached only by a value outside the enum.
std::string PipelineGraphError::fmt() const {
    switch (kind) {
        case Kind::no_nodes: return "pipeline has no nodes";
        case Kind::unknown_entry: return fmt::format("entry node '{}' does not exist", node);
        case Kind::duplicate_node: return fmt::format("duplicate node id '{}'", node);
        case Kind::unknown_edge_node: return fmt::format("edge from '{}' references unknown node '{}'", node, detail);
        case Kind::unknown_edge_port: return fmt::format("edge from '{}' references unknown port '{}'", node, detail);
        case Kind::cycle: return "pipeline graph contains a cycle (DAGs only)";
        case Kind::map_max: return fmt::format("map node '{}' is missing `max` or exceeds the ceiling", node);
        case Kind::script_compile: return fmt::format("node '{}' script failed to compile: {}", node, detail);
        case Kind::unresolved_openapi:
            return fmt::format("http node '{}' references unresolved OpenAPI op '{}'", node, detail);
        case Kind::unwired_port:
            // The adjacent literals join into one format string with two placeholders; a literal
            // brace added to the text would have to be doubled.
            return fmt::format(
                "node '{}' output port '{}' has no outgoing edge; frames routed there would be dropped silently (wire "
                "it "
                "to a node — e.g. a `filter` with `when: \"false\"` to drop intentionally)",
                node, detail);
        case Kind::sink_node: return fmt::format("sink node '{}': {}", node, detail);
        case Kind::sink_outgoing_edge:
            return fmt::format("sink node '{}' has an outgoing edge, but sinks are terminal", node);
        case Kind::too_many_steps:
            return fmt::format("pipeline needs up to {} node steps per event; the runtime cap is {}", steps, cap);
        // The texts were made before they got here, so they are only joined: "a" and "b" give "a;
        // b", and an empty list gives an empty text.
        case Kind::many: return fmt::format("{}", fmt::join(list, "; "));
    }
    return {};
}

// For the two edge errors the id is the node the edge starts from, not the unknown target or port.
// `many` names no node, since its list holds texts without ids. A new kind that concerns no node
// must join the listed cases, or the default would return an empty id instead of none.
std::optional<std::string> PipelineGraphError::node_id() const {
    switch (kind) {
        case Kind::no_nodes:
        case Kind::cycle:
        case Kind::too_many_steps:
        case Kind::many: return std::nullopt;
        default: return node;
    }
}

}  // namespace kelm::pipeline::model
