// Filling in the defaults of a configured pipeline.
#include "engine/pipelines/pipeline_spec.hpp"

#include <variant>

namespace kelm::pipeline {

std::string node_spec_id(const NodeSpec& node) {
    return std::visit(
        [](const auto& spec) -> std::string {
            using S = std::decay_t<decltype(spec)>;
            // The branch is chosen at compile time for each node type: an `id` field first, else a
            // lookup among its JSON members.
            if constexpr (requires { spec.id; }) {
                return spec.id;
            } else if constexpr (requires { spec.members; }) {
                auto it = spec.members.find("id");
                // An id that is not a string, such as a number, counts as none and gives the empty
                // string.
                if (it != spec.members.end() && it->second.is_string()) return it->second.template get<std::string>();
                return {};
            } else {
                // The condition depends on S, so the build fails only when a node type with
                // neither form is added.
                static_assert(sizeof(S) == 0, "node settings without an id");
            }
        },
        node);
}

Result<PipelineSpec> PipelineSpec::to_flow(std::string_view fallback_name, const PipelineSpecConfig& config) {
    if (config.nodes.empty()) return fail("pipeline has no nodes");
    PipelineSpec out;
    out.id = config.id ? *config.id : std::string(fallback_name);
    // Taking the first node relies on the empty check above.
    out.entry = config.entry ? *config.entry : node_spec_id(config.nodes.front());
    out.nodes = config.nodes;
    if (config.edges && !config.edges->empty()) {
        out.edges = *config.edges;
    } else {
        // Nodes a, b and c give a -> b and b -> c, and a single node gives no edge.
        for (std::size_t i = 0; i + 1 < config.nodes.size(); ++i) {
            out.edges.push_back(Edge{node_spec_id(config.nodes[i]), "out", node_spec_id(config.nodes[i + 1])});
        }
    }
    return out;
}

}  // namespace kelm::pipeline
