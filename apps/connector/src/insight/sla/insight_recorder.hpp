// The engine's recorder of flow runs and node calls over the installed
// insight store: a run counts for the flow of the route's entry node, a
// call only for a node that names an external system. Without a store
// nothing is recorded.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>

#include "engine/executor/invocation_stats.hpp"
#include "insight/store/insight_store.hpp"

namespace kelm::insight {

class StoreRecorder : public pipeline::executor::InsightRecorder {
public:
    using StoreLookup = std::function<std::shared_ptr<InsightStore>()>;
    using WallClock = std::function<std::int64_t()>;

    // Defaults: the installed store and the system clock.
    explicit StoreRecorder(StoreLookup store = {}, WallClock clock = {});

    void record_flow_run(std::string_view entry_node, std::uint64_t duration_us,
                         pipeline::executor::CallOutcome outcome, std::uint32_t retries) override;
    void record_node_call(std::string_view node_id, std::uint64_t duration_us,
                          pipeline::executor::CallOutcome outcome) override;

private:
    // The store once the lookup has found one (it is installed once and
    // stays), without a lock: every lane records through here, several
    // times a record.
    InsightStore* store();

    StoreLookup store_;
    WallClock clock_;
    std::mutex found_mu_;
    std::shared_ptr<InsightStore> found_;
    std::atomic<InsightStore*> found_raw_{nullptr};
};

// Wall-clock milliseconds since the epoch; 0 before 1970.
std::int64_t wall_clock_ms();

}  // namespace kelm::insight
