/*
 * Turns the raw configured values into the figures the engine runs with, computed afresh on each
 * call.
 */
#include "flow/node_env/executor_settings.hpp"

#include <algorithm>

namespace kelm::pipeline::node_env {

namespace {
constexpr std::uint64_t kMinLaneCapacity = 16;
constexpr double kDefaultTraceSampleRate = 0.01;
}  // namespace

std::uint64_t ExecutorSettings::lane_count() const {
    // Zero workers count as one, which also keeps the division in lane_capacity defined.
    return std::max<std::uint64_t>(executor.workers, 1);
}

std::uint64_t ExecutorSettings::lane_capacity() const {
    // Division rounds down: 2048 over 4 lanes gives 512, but over 200 gives 10, raised to 16, so
    // the lanes together can exceed queue_capacity.
    return std::max(executor.queue_capacity / lane_count(), kMinLaneCapacity);
}

records::ExecutorLimits ExecutorSettings::limits() const {
    return records::ExecutorLimits{
        .total_deadline_ms = executor.total_deadline_ms,
        .max_node_steps = executor.max_node_steps,
        .default_node_timeout_ms = node_timeout_ms,
        .sink_timeout_ms = executor.sink_timeout_ms,
    };
}

NodeBounds ExecutorSettings::node_bounds() const {
    return NodeBounds{
        .timeout_ms = node_timeout_ms,
        .memory_limit_mb = memory_limit_mb,
        .map_max_iterations = executor.map_max_iterations,
        .max_complexity = std::min(executor.max_complexity, executor.max_node_steps),
    };
}

double ExecutorSettings::trace_sample_rate() const {
    return executor.trace_sample_rate.value_or(kDefaultTraceSampleRate);
}

}  // namespace kelm::pipeline::node_env
