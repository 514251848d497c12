// A pipeline in the form the flow engine compiles: an id, the node that
// receives records first, the nodes and the edges between them. Pipelines
// written in the configuration (or in pipeline files) leave id, entry and
// edges out; `PipelineSpec::to_flow` fills them in.
//
// pipeline/ is the engine's level: what needs the node kind table
// (nodes/) sits here, what node kinds read sits in the flow model
// below them (flow/model/).
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

// The record readers instantiate with the complete JSON value type.
#include <nlohmann/json.hpp>

#include "core/error.hpp"
#include "core/record.hpp"
#include "nodes/node_spec.hpp"

namespace kelm::pipeline {

using nodes::NodeSpec;

// A connection from an output port (`from_port`, "out" unless given) of one
// node to another node.
struct Edge {
    std::string from;
    std::string from_port = "out";
    std::string to;
    bool operator==(const Edge&) const = default;
};

// A pipeline as configured (in the transform section or a pipeline file):
// id, entry and edges may be left out.
struct PipelineSpecConfig {
    std::optional<std::string> id;     // none: the name its user gives it
    std::optional<std::string> entry;  // none: the first node
    std::vector<NodeSpec> nodes;
    // None or empty: the nodes chained in list order from port "out".
    std::optional<std::vector<Edge>> edges;
    bool operator==(const PipelineSpecConfig&) const = default;
};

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

template <>
struct RecordInfo<pipeline::Edge> {
    using R = pipeline::Edge;
    static constexpr std::string_view name = "Edge";
    static constexpr auto null_policy = NullPolicy::config;
    static inline const auto fields = FieldList{field("from", &R::from).required(), field("from_port", &R::from_port),
                                                 field("to", &R::to).required()};
};

template <>
struct RecordInfo<pipeline::PipelineSpecConfig> {
    using R = pipeline::PipelineSpecConfig;
    static constexpr std::string_view name = "PipelineSpecConfig";
    static constexpr auto null_policy = NullPolicy::config;
    static inline const auto fields = FieldList{field("id", &R::id), field("entry", &R::entry),
                                                 field("nodes", &R::nodes), field("edges", &R::edges)};
};

// In JSON every member is required: "missing field `{}`" names the first one
// missing in the order id, entry, nodes, edges.
template <>
struct RecordInfo<pipeline::PipelineSpec> {
    using R = pipeline::PipelineSpec;
    static constexpr std::string_view name = "PipelineSpec";
    static inline const auto fields =
        FieldList{field("id", &R::id).required(), field("entry", &R::entry).required(),
                   field("nodes", &R::nodes).required(), field("edges", &R::edges).required()};
};

}  // namespace kelm::core
