/*
 * Keeps the process-wide loss counter in a function-local static, initialised on first use.
 */
#include "engine/executor/executor_stats.hpp"

namespace kelm::pipeline::executor {

std::atomic<std::uint64_t>& engine_drops() {
    static std::atomic<std::uint64_t> drops{0};
    return drops;
}

}  // namespace kelm::pipeline::executor
