// Order and size of a pipeline graph: the topological order the engine runs
// nodes in, the longest path to the entry, and how many node steps one event
// can take at most (map nodes multiply what flows past them).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "core/error.hpp"
#include "flow/model/graph_error.hpp"
#include "engine/pipelines/pipeline_spec.hpp"

namespace kelm::pipeline {

// Kahn's order: nodes without incoming edges first (in list order), then
// each node once all edges ending at it (of any port, repeats counted) have
// been passed. A cycle, or an edge into a node from outside the list, leaves
// nodes out and gives the cycle error.
std::expected<std::vector<std::string>, model::PipelineGraphError> topological_order(const PipelineInput& input);

// The number of nodes on the longest path from a node without incoming
// edges to the entry (1 when the entry has none or is unknown).
std::uint64_t pipeline_depth(const PipelineInput& input);

// The most node steps one event entering at the entry can take, walking
// `order` (a topological order): each edge passes on the count of its source,
// times a map node's `max` (at least 1). Saturates at the largest 64-bit
// value instead of wrapping.
std::uint64_t pipeline_steps(const PipelineInput& input, const std::vector<std::string>& order);

// The `max` of a map node, when it is a map node and has one.
std::optional<std::uint64_t> map_node_max(const NodeSpec& node);

}  // namespace kelm::pipeline
