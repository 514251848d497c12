// The flow engine as the rest of the service reaches it: the slot start-up
// fills once the engine runs, the API's view of that slot, and the engine's
// counters as the status routes publish them.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <shared_mutex>

#include "api/api_state.hpp"
#include "api/health_source.hpp"

namespace kelm::pipeline::executor {
struct InvocationStats;
}
namespace kelm::pipeline::dead_letters {
class ReplayClaims;
}
namespace kelm::pipeline::deploy {
struct FlowServices;
}

namespace kelm::startup {

// The running engine: its handle, the counters its invocation runs keep
// (the object handed to its runner) and the process's one table of
// dead-letter replay claims.
struct RunningEngine {
    std::shared_ptr<pipeline::PipelineExecutor> executor;
    std::shared_ptr<const pipeline::executor::InvocationStats> run_stats;
    std::shared_ptr<pipeline::dead_letters::ReplayClaims> replay_claims;
    // What the API's deploys, checks and flow tests hand to the engine.
    std::shared_ptr<const pipeline::deploy::FlowServices> flow_services;
};

// Empty until start-up has started the flow engine; read by the API and by
// the ordered shutdown.
class EngineSlot {
public:
    RunningEngine get() const;
    void set(RunningEngine engine);

    // The save of the collaboration room's pending draft, set once the
    // engine has started; the shutdown runs it after the drain.
    std::function<void()> draft_save() const;
    void set_draft_save(std::function<void()> save);

private:
    mutable std::shared_mutex mu_;
    RunningEngine engine_;
    std::function<void()> draft_save_;
};

// The API's reach to the engine over the slot; release management answers
// null until it exists.
std::shared_ptr<const api::EngineSlots> engine_slots_over(std::shared_ptr<const EngineSlot> slot);

// The engine's counters, read one by one as the lanes update them. Without
// `run_stats` the invocation counters read 0. `flow_version` is the live
// flow's, 0 before the first load.
api::EngineCounters engine_counters(const pipeline::PipelineExecutor& executor,
                                    const pipeline::executor::InvocationStats* run_stats);

// The health source's engine hook over the slot: none while it is empty.
std::function<std::optional<api::EngineCounters>()> engine_counters_hook(std::shared_ptr<const EngineSlot> slot);

}  // namespace kelm::startup
