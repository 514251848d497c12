/*
 * Turns the engine's flow runs and node calls into counts in the insight store. Each record finds
 * the store, looks the node up in the routes cached for the thread, and adds one call under the
 * flow or system found there. A missing store or an unknown node drops the record silently. The
 * store pointer and the routes are cached because this path runs for each record.
 */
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

// The store's routes as this thread last read them, read again only when
// the store's generation moved: the lanes then share no lock and no
// reference count on the record path.
const InsightRoutes& routes_of(const InsightStore& store) {
    thread_local std::uint64_t generation = 0;
    thread_local std::shared_ptr<const InsightRoutes> routes;
    // Read before the routes: if they change in between, the cache holds new routes under an old
    // number and is merely read again next time. The cache is shared by the stores a thread uses,
    // so it relies on their generations differing too.
    const std::uint64_t now = store.routes_generation();
    if (!routes || now != generation) {
        routes = store.routes();
        generation = now;
    }
    return *routes;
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

InsightStore* StoreRecorder::store() {
    if (InsightStore* found = found_raw_.load(std::memory_order_acquire)) return found;
    // Runs outside the mutex, so two threads may both look up; the first to lock wins. A null
    // result is not remembered, so a store installed later is still found.
    auto looked_up = store_();
    if (!looked_up) return nullptr;
    const std::lock_guard lock(found_mu_);
    if (!found_) {
        found_ = std::move(looked_up);
        // Published after `found_` owns the store, so a reader that sees the pointer sees a live
        // store, kept for the recorder's lifetime.
        found_raw_.store(found_.get(), std::memory_order_release);
    }
    return found_.get();
}

void StoreRecorder::record_flow_run(std::string_view entry_node, std::uint64_t duration_us,
                                    pipeline::executor::CallOutcome outcome, std::uint32_t retries) {
    InsightStore* store = this->store();
    if (store == nullptr) return;
    const InsightNode* node = routes_of(*store).node(entry_node);
    if (node == nullptr) return;
    store->record_call(BucketScope::Flow, node->flow, "", duration_us, outcome_of(outcome), retries, clock_());
}

void StoreRecorder::record_node_call(std::string_view node_id, std::uint64_t duration_us,
                                     pipeline::executor::CallOutcome outcome) {
    InsightStore* store = this->store();
    if (store == nullptr) return;
    const InsightNode* node = routes_of(*store).node(node_id);
    if (node == nullptr || node->system.empty()) return;
    const auto mapped = outcome_of(outcome);
    // A node call reports no retry count of its own, so a call with outcome Retry counts as one.
    store->record_call(BucketScope::System, node->system, node->kind, duration_us, mapped,
                       mapped == CallOutcome::Retry ? 1 : 0, clock_());
}

}  // namespace kelm::insight
