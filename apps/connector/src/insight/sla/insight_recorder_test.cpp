/*
 * Drives the recorder against real stores in temporary directories, with a fixed clock, and reads
 * the results back from the store's totals. The lookup is passed in as a lambda, so no store has
 * to be installed for the process. The tests cover which records count, whether cached routes are
 * renewed, and the case without a store.
 */
#include "insight/sla/insight_recorder.hpp"

#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "insight/store/insight_store_test_support.hpp"

namespace kelm::insight {
namespace {

using namespace testing;
namespace run = pipeline::executor;

TEST(StoreRecorder, RunsCountForTheEntryNodesFlowAndCallsOnlyForSystems) {
    StoreDir dir;
    auto store = dir.open();
    auto routes = std::make_shared<InsightRoutes>();
    routes->nodes["src"] = {"orders", "", ""};
    routes->nodes["call"] = {"orders", "api.example.com", "http"};
    store->set_routes(routes);
    StoreRecorder recorder([store] { return store; }, [] { return kNoon; });
    recorder.record_flow_run("src", 1500, run::CallOutcome::Retry, 2);
    // Neither this unknown node nor the call on "src" below may leave a total, which is why
    // exactly two are expected.
    recorder.record_flow_run("unknown", 1500, run::CallOutcome::Ok, 0);
    recorder.record_node_call("call", 700, run::CallOutcome::Retry);
    recorder.record_node_call("src", 700, run::CallOutcome::Ok);  // no system
    auto totals = store->totals_snapshot();
    // Sorted so that the checks do not depend on the order of the snapshot; the flow's total comes
    // first.
    std::sort(totals.begin(), totals.end(), [](const auto& a, const auto& b) { return a.scope < b.scope; });
    ASSERT_EQ(totals.size(), 2u);
    EXPECT_EQ(totals[0].scope, BucketScope::Flow);
    EXPECT_EQ(totals[0].total.key, "orders");
    // The flow run ended with outcome Retry: it counts as an error and also adds its two retries.
    EXPECT_EQ(totals[0].total.errors, 1u);
    EXPECT_EQ(totals[0].total.retries, 2u);
    EXPECT_EQ(totals[1].total.key, "api.example.com");
    EXPECT_EQ(totals[1].total.kind, "http");
    EXPECT_EQ(totals[1].total.retries, 1u);
}

// The node id stays the same across tables and only the system changes, so a stale table shows up
// as a call under the wrong system.
std::shared_ptr<InsightRoutes> call_to(std::string system) {
    auto routes = std::make_shared<InsightRoutes>();
    routes->nodes["call"] = {"orders", std::move(system), "http"};
    return routes;
}

std::vector<std::string> system_keys(const InsightStore& store) {
    std::vector<std::string> keys;
    for (const auto& t : store.totals_snapshot())
        if (t.scope == BucketScope::System) keys.push_back(t.total.key);
    std::sort(keys.begin(), keys.end());
    return keys;
}

// The recorder keeps the routes it read between calls; a change of routes
// and another store (which may take the place in memory of one gone) must
// still be seen at the next call.
TEST(StoreRecorder, NewRoutesAndAnotherStoreAreSeenAtTheNextCall) {
    StoreDir dir;
    auto store = dir.open();
    store->set_routes(call_to("old.example.com"));
    StoreRecorder recorder([store] { return store; }, [] { return kNoon; });
    recorder.record_node_call("call", 10, run::CallOutcome::Ok);
    store->set_routes(call_to("new.example.com"));
    recorder.record_node_call("call", 10, run::CallOutcome::Ok);
    // Both keys are expected: new routes steer later calls but leave the totals already recorded
    // in place.
    EXPECT_EQ(system_keys(*store), (std::vector<std::string>{"new.example.com", "old.example.com"}));

    // Each store is gone before the next is opened, and all calls come from this thread, so they
    // share one routes cache. A cache that failed to notice the change would count the second call
    // under "first.example.com".
    for (const std::string system : {"first.example.com", "second.example.com"}) {
        StoreDir other_dir;
        auto other = other_dir.open();
        other->set_routes(call_to(system));
        StoreRecorder other_recorder([other] { return other; }, [] { return kNoon; });
        other_recorder.record_node_call("call", 10, run::CallOutcome::Ok);
        EXPECT_EQ(system_keys(*other), std::vector<std::string>{system});
    }
}

// Has no totals to read; it passes when both calls return without touching the null store.
TEST(StoreRecorder, NothingWithoutAStore) {
    StoreRecorder recorder([] { return std::shared_ptr<InsightStore>(); }, [] { return kNoon; });
    recorder.record_flow_run("src", 1, run::CallOutcome::Ok, 0);
    recorder.record_node_call("call", 1, run::CallOutcome::Ok);
    SUCCEED();
}

}  // namespace
}  // namespace kelm::insight
