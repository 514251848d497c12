// The engine's settings as it uses them: the `transform.executor` section
// (every key at its default when the section is absent) with the two keys
// of the `transform` section itself, and the figures derived from them.
#pragma once

#include <cstdint>

#include "flow/node_env/executor_config.hpp"
#include "flow/records/pipeline_node.hpp"

namespace kelm::pipeline::node_env {

// The bounds node construction is given.
struct NodeBounds {
    std::uint64_t timeout_ms = 100;
    std::uint64_t memory_limit_mb = 8;
    std::uint64_t map_max_iterations = 1000;
    // `max_complexity`, lowered to `max_node_steps` when that is smaller.
    std::uint64_t max_complexity = 10000;
};

struct ExecutorSettings {
    PipelineExecutorConfig executor;
    // `transform.timeout_ms`: the default node timeout.
    std::uint64_t node_timeout_ms = 100;
    std::uint64_t memory_limit_mb = 8;

    // Lanes per pipeline key: at least one.
    std::uint64_t lane_count() const;
    // Jobs one lane holds: the key's budget shared by its lanes, at least 16.
    std::uint64_t lane_capacity() const;
    records::ExecutorLimits limits() const;
    NodeBounds node_bounds() const;
    // Share of invocations traced, as the trace store is opened with (it
    // clamps): 0.01 when unset.
    double trace_sample_rate() const;
};

}  // namespace kelm::pipeline::node_env
