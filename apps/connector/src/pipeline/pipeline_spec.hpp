// A pipeline in the form the flow engine compiles: an id, the node that
// receives records first, the nodes and the edges between them. Pipelines
// written in the configuration (or in pipeline files) leave id, entry and
// edges out; `PipelineSpec::to_flow` fills them in.
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

// The configured form of a pipeline and its edges are plain records of the
// transform section; the flow model reads them but needs nothing else of
// the configuration area.
#include "config/transform_config.hpp"
#include "core/error.hpp"
#include "core/record.hpp"
#include "pipeline/node_spec.hpp"

namespace kelm::pipeline {

// A connection from an output port (`from_port`, "out" unless given) of one
// node to another node.
using Edge = config::Edge;
// A pipeline as configured: id, entry and edges may be left out.
using PipelineSpecConfig = config::PipelineSpec;

struct PipelineSpec {
    std::string id;
    std::string entry;
    std::vector<NodeSpec> nodes;
    std::vector<Edge> edges;
    bool operator==(const PipelineSpec&) const = default;

    // The pipeline of a configured one: its id is the configured id, else
    // `fallback_name` (a route key or file name); its entry is the
    // configured entry, else the first node's id; its edges are the
    // configured ones when there is at least one, else a chain from each
    // node's port "out" to the next node in list order. Fails with "pipeline
    // has no nodes" when the node list is empty.
    static Result<PipelineSpec> to_flow(std::string_view fallback_name, const PipelineSpecConfig& config);
};

// The `id` of a node's settings; empty when the settings have none.
std::string node_spec_id(const NodeSpec& node);

// What the graph helpers read of a pipeline, without copying it.
struct PipelineInput {
    std::string_view entry;
    std::span<const NodeSpec> nodes;
    std::span<const Edge> edges;

    static PipelineInput of(const PipelineSpec& spec) { return {spec.entry, spec.nodes, spec.edges}; }
};

}  // namespace kelm::pipeline

namespace kelm::core {

// In JSON every member is required: "missing field `{}`" names the first one
// missing in the order id, entry, nodes, edges.
template <>
struct RecordInfo<pipeline::PipelineSpec> {
    using R = pipeline::PipelineSpec;
    static constexpr std::string_view name = "PipelineSpec";
    static inline const auto fields =
        std::tuple{field("id", &R::id).required(), field("entry", &R::entry).required(),
                   field("nodes", &R::nodes).required(), field("edges", &R::edges).required()};
};

}  // namespace kelm::core
