// Compiling one source route into the pipeline the engine runs: the graph is
// checked again on its own (the checker's verdict is not trusted), the
// figures that bound an invocation are worked out, every node is built and
// its wires grouped by port. A bad route gives one error, the first in the
// order of the checks; a good one gives the pipeline with its warnings.
#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <string>

#include "engine/check/flow_check.hpp"
#include "engine/compile/node_builders.hpp"
#include "engine/executor/compiled_pipeline.hpp"
#include "flow/model/graph_error.hpp"
#include "engine/pipelines/pipeline_spec.hpp"

namespace kelm::pipeline::compile {

using executor::CompiledPipeline;

struct CompileLimits {
    // Handed on to the transform nodes' script loads (`transform.timeout_ms`,
    // `transform.memory_limit_mb`).
    std::uint64_t js_timeout_ms = 100;
    std::uint64_t js_heap_mb = 8;
    // The map fan-out ceiling (`transform.executor.map_max_iterations`),
    // never above 100000 whatever it says.
    std::uint64_t map_max_iterations = 10000;
    // The most node steps one event may take (`transform.executor.max_node_steps`).
    std::uint64_t max_node_steps = 10000;
};

using PipelineBuilt = std::expected<std::unique_ptr<CompiledPipeline>, model::PipelineGraphError>;

// Synchronous and possibly slow (a script load may be waited for): run it
// off the event loop. `input.id` is the route's match key, `input.entry` its
// source node.
PipelineBuilt build_pipeline(PipelineSpec input, const CompileLimits& limits, const NodeBuilders& builders);

// Gives the built nodes the route's run flags: each node with an entry takes
// its compensation target and error-port mode; ids the pipeline did not
// build are ignored. Done once, before the pipeline is shared.
void carry_node_state(CompiledPipeline& pipeline, const std::map<std::string, check::RunFlags, std::less<>>& flags);

}  // namespace kelm::pipeline::compile
