// Reachability in pipeline and flow graphs: what the entry reaches, what can
// reach a set of nodes, and which output ports are wired.
#pragma once

#include <set>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "engine/pipelines/pipeline_spec.hpp"

namespace kelm::pipeline {

// The ids reachable from the entry over edges of any port, the entry
// included.
std::set<std::string, std::less<>> reachable_from_entry(const PipelineInput& input);

// The ids from which one of `targets` can be reached over `edges` (walked
// backwards), the targets included.
std::set<std::string, std::less<>> can_reach_any(std::span<const Edge> edges, std::span<const std::string> targets);

// The (`from`, `from_port`) pairs the edges use.
std::set<std::pair<std::string, std::string>> edge_port_pairs(std::span<const Edge> edges);

}  // namespace kelm::pipeline
