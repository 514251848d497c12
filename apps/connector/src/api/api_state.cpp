/*
 * Turns the shared state into a running executor or its release manager, or into a 503 reply. The
 * release lookup runs the executor lookup first and hands on its refusal.
 */
#include "api/api_state.hpp"

#include <mutex>

namespace kelm::api {

std::expected<std::shared_ptr<pipeline::PipelineExecutor>, ApiReply> require_executor(const ApiState& state) {
    std::shared_ptr<pipeline::PipelineExecutor> executor;
    if (state) {
        std::shared_lock lock(state->lock);
        if (state->engine) executor = state->engine->executor();
    }
    if (!executor) return std::unexpected(api_error(503, "pipeline executor not installed"));
    return executor;
}

std::expected<std::shared_ptr<pipeline::ReleaseManager>, ApiReply> require_release(const ApiState& state) {
    auto executor = require_executor(state);
    if (!executor) return std::unexpected(std::move(executor.error()));
    std::shared_ptr<pipeline::ReleaseManager> release;
    {
        // The state is not null here, as require_executor refuses a null one. Its shared lock is
        // already released; one thread must not lock a std::shared_mutex twice.
        std::shared_lock lock(state->lock);
        if (state->engine) release = state->engine->release_manager(*executor);
    }
    if (!release) return std::unexpected(api_error(503, "release management is not initialised"));
    return release;
}

}  // namespace kelm::api
