#include "insight/sla/insight_recorder.hpp"

#include <chrono>

#include "insight/store/installed_store.hpp"

namespace kelm::insight {
namespace {

CallOutcome outcome_of(pipeline::executor::CallOutcome outcome) {
    switch (outcome) {
        case pipeline::executor::CallOutcome::Ok:
            return CallOutcome::Ok;
        case pipeline::executor::CallOutcome::Fail:
            return CallOutcome::Error;
        case pipeline::executor::CallOutcome::Retry:
            return CallOutcome::Retry;
    }
    return CallOutcome::Error;
}

}  // namespace

std::int64_t wall_clock_ms() {
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                        std::chrono::system_clock::now().time_since_epoch())
                        .count();
    return ms < 0 ? 0 : static_cast<std::int64_t>(ms);
}

StoreRecorder::StoreRecorder(StoreLookup store, WallClock clock)
    : store_(store ? std::move(store) : StoreLookup(installed_insight_store)),
      clock_(clock ? std::move(clock) : WallClock(wall_clock_ms)) {}

void StoreRecorder::record_flow_run(std::string_view entry_node, std::uint64_t duration_us,
                                    pipeline::executor::CallOutcome outcome, std::uint32_t retries) {
    const auto store = store_();
    if (!store) return;
    const auto routes = store->routes();
    const InsightNode* node = routes->node(entry_node);
    if (node == nullptr) return;
    store->record_call(BucketScope::Flow, node->flow, "", duration_us, outcome_of(outcome), retries, clock_());
}

void StoreRecorder::record_node_call(std::string_view node_id, std::uint64_t duration_us,
                                     pipeline::executor::CallOutcome outcome) {
    const auto store = store_();
    if (!store) return;
    const auto routes = store->routes();
    const InsightNode* node = routes->node(node_id);
    if (node == nullptr || node->system.empty()) return;
    const auto mapped = outcome_of(outcome);
    store->record_call(BucketScope::System, node->system, node->kind, duration_us, mapped,
                       mapped == CallOutcome::Retry ? 1 : 0, clock_());
}

}  // namespace kelm::insight
