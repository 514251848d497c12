/*
 * Runs evaluate_sla against a real store and checks the alerts it returns, the incidents it stores
 * and the breach list it publishes. A test publishes flows as routes, records calls at fixed times
 * and evaluates at a time it passes in, so no result depends on the clock. SlaTaskState carries
 * the open breaches from one evaluation to the next; a new state stands for a restarted process.
 * The last test drives the whole maintenance task through scripted ticks instead of calling the
 * evaluation directly.
 */
#include "insight/sla/sla_evaluation.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "db/db_test_support.hpp"
#include "insight/store/insight_store_test_support.hpp"

namespace kelm::insight {
namespace {

using namespace testing;
using pipeline::model::SlaTarget;

std::string detail(const core::Alert& alert, std::string_view key) {
    for (const auto& [k, v] : alert.details)
        if (k == key) return v;
    return "<none>";
}

// gtest builds a new fixture for each test, so store and state start out empty. `dir` must stay
// declared before `store`, because members are initialised in declaration order and the store is
// opened from it.
struct SlaCase : ::testing::Test {
    StoreDir dir;
    std::shared_ptr<InsightStore> store = dir.open();
    SlaTaskState state;

    void flows(std::vector<InsightFlow> list) {
        auto routes = std::make_shared<InsightRoutes>();
        routes->flows = std::move(list);
        store->set_routes(routes);
    }
    // `ok` runs and `failed` runs of `duration_us` each, at `at`.
    void runs(const std::string& flow, int ok, int failed, std::uint64_t duration_us, std::int64_t at = kNoon) {
        for (int i = 0; i < ok; ++i) store->record_call(BucketScope::Flow, flow, "", duration_us, CallOutcome::Ok, 0, at);
        for (int i = 0; i < failed; ++i)
            store->record_call(BucketScope::Flow, flow, "", duration_us, CallOutcome::Error, 0, at);
        // ASSERT_TRUE returns only from this helper, which must therefore return void; after a
        // failed flush the calling test goes on with the failure recorded.
        ASSERT_TRUE(store->flush());
    }
    std::vector<Incident> incidents() {
        return store->incidents_between(0, std::numeric_limits<std::int64_t>::max()).value();
    }
};

InsightFlow flow(std::string id, std::string name, SlaTarget target) {
    return InsightFlow{std::move(id), std::move(name), std::move(target), false};
}

TEST_F(SlaCase, BothMetricsBreachedThenHeldThenMetAgain) {
    // The target's fields are p95 limit in ms, success rate, window in minutes and least number of
    // runs. The two left unset fall back to the store's settings, which is where the 15 minutes in
    // the "runs" detail come from.
    flows({flow("f1", "Packing", SlaTarget{100.0, 99.0, std::nullopt, std::nullopt})});
    runs("f1", 5, 5, 500'000);  // p95 about 500 ms, half failed

    auto first = evaluate_sla(*store, kNoon + kMinute, state);
    EXPECT_FALSE(first.error);
    ASSERT_EQ(first.alerts.size(), 2u);
    const auto& latency = first.alerts[0];
    EXPECT_EQ(latency.severity, "warning");
    EXPECT_EQ(latency.kind, "sla_breach");
    EXPECT_EQ(latency.title, "SLA breach: Packing");
    // The p95 is an estimate from a histogram, so only the text around the figure is compared. The
    // success rate is exact: 5 of 10 runs give 50.00.
    EXPECT_TRUE(latency.message.starts_with("p95 latency ")) << latency.message;
    EXPECT_TRUE(latency.message.ends_with(" ms exceeds the 100 ms target")) << latency.message;
    EXPECT_EQ(detail(latency, "metric"), "latency_p95");
    EXPECT_EQ(detail(latency, "runs"), "10 in the last 15 min");
    EXPECT_EQ(detail(latency, "success_rate"), "50.00");
    const auto& success = first.alerts[1];
    EXPECT_EQ(success.severity, "critical");
    EXPECT_EQ(success.message, "success rate 50.00 % is below the 99.00 % target");
    EXPECT_EQ(success.value, 50.0);
    EXPECT_EQ(incidents().size(), 2u);
    // open_breaches() takes neither store nor state: the list is shared by the whole process. The
    // comparison also fixes its order, by flow and then metric.
    EXPECT_EQ(open_breaches(), (std::vector<OpenBreach>{{"f1", "latency_p95"}, {"f1", "success_rate"}}));

    // Still breached: no second incident, no second alert.
    EXPECT_TRUE(evaluate_sla(*store, kNoon + 2 * kMinute, state).alerts.empty());
    EXPECT_EQ(incidents().size(), 2u);

    // A window of fast successful runs only: both close, silently.
    const std::int64_t later = kNoon + 30 * kMinute;
    // The evaluation at noon + 31 min looks back 15 minutes, to noon + 16 min. The slow runs at
    // noon are out of it and these ten decide alone.
    runs("f1", 10, 0, 1'000, later);
    const auto met = evaluate_sla(*store, later + kMinute, state);
    EXPECT_FALSE(met.error);
    EXPECT_TRUE(met.alerts.empty());
    // An incident closes at the time of the evaluation that found the target met, not at the time
    // of the runs.
    for (const auto& i : incidents()) EXPECT_EQ(i.closed_at, later + kMinute) << i.metric;
    EXPECT_TRUE(open_breaches().empty());
}

// 99.0 and 0.99 mean the same target. One failure in 100 runs gives 99 %, which meets it exactly;
// two give 98 %, which breaches it.
TEST_F(SlaCase, TheSuccessTargetAsFractionOrPercentWithItsSlack) {
    const struct {
        double target;
        int failed;
        bool breached;
    } cases[] = {{99.0, 1, false}, {0.99, 1, false}, {99.0, 2, true}, {0.99, 2, true}};
    for (const auto& c : cases) {
        // Each case needs its own store and an empty state. Otherwise earlier runs would add to
        // this case's 100, and a breach still held in the state would suppress the next alert.
        StoreDir fresh;
        store = fresh.open();
        state = {};
        flows({flow("f1", "f", SlaTarget{std::nullopt, c.target, std::nullopt, std::nullopt})});
        runs("f1", 100 - c.failed, c.failed, 1'000);
        EXPECT_EQ(evaluate_sla(*store, kNoon + kMinute, state).alerts.size(), c.breached ? 1u : 0u)
            << c.target << " " << c.failed;
    }
}

// All flows are judged from one read of the minute rows, each over its own
// window: failures half an hour ago breach the hour's target only.
TEST_F(SlaCase, EachFlowIsJudgedOverItsOwnWindow) {
    // At noon + 1 min the hour's window starts at noon - 59 min and takes in the failures; the
    // five minute window starts at noon - 4 min and sees only the ten successes.
    flows({flow("hour", "Hour", SlaTarget{std::nullopt, 99.0, 60, 1}),
           flow("short", "Short", SlaTarget{std::nullopt, 99.0, 5, 1})});
    runs("hour", 0, 10, 1'000, kNoon - 30 * kMinute);
    runs("short", 0, 10, 1'000, kNoon - 30 * kMinute);
    runs("short", 10, 0, 1'000, kNoon);
    const auto out = evaluate_sla(*store, kNoon + kMinute, state);
    EXPECT_FALSE(out.error);
    ASSERT_EQ(out.alerts.size(), 1u);
    EXPECT_EQ(out.alerts[0].title, "SLA breach: Hour");
    EXPECT_EQ(detail(out.alerts[0], "runs"), "10 in the last 60 min");
}

// Each flow stays silent for a reason of its own: "few" has 10 runs where 20 are needed, "idle"
// has none, "off" is disabled, "none" has no target, and "capped" is judged but meets its limit.
TEST_F(SlaCase, FlowsThatAreNotJudged) {
    // Failing runs of 500 ms would breach both of these limits, so silence shows that the flow was
    // passed over.
    SlaTarget strict{1.0, 100.0, std::nullopt, std::nullopt};
    auto disabled = flow("off", "", strict);
    disabled.disabled = true;
    flows({flow("few", "", SlaTarget{1.0, 100.0, std::nullopt, 20}),
           flow("idle", "", strict),
           disabled,
           InsightFlow{"none", "", std::nullopt, false},
           // A p95 above the largest run is cut to it: 1024 µs is met by 1.05 ms.
           flow("capped", "", SlaTarget{1.05, std::nullopt, std::nullopt, 1})});
    runs("few", 0, 10, 500'000);
    runs("off", 0, 10, 500'000);
    runs("none", 0, 10, 500'000);
    runs("capped", 1, 0, 1024);
    const auto out = evaluate_sla(*store, kNoon + kMinute, state);
    EXPECT_FALSE(out.error);
    EXPECT_TRUE(out.alerts.empty());
    EXPECT_TRUE(incidents().empty());
}

TEST_F(SlaCase, StoredIncidentsAreLoadedOnceAndAnUnknownMetricIsASuccessRate) {
    {
        db::testing::SideDb side(dir.db_path().string());
        // The metric is neither of the two names that evaluations use. Once loaded it is listed as
        // success_rate, and since "idle" has no runs, nothing can close it.
        side.exec("INSERT INTO incident (flow, metric, opened_at, detail) VALUES ('idle', 'throughput', 1, 'old')");
    }
    flows({flow("idle", "", SlaTarget{std::nullopt, 99.0, std::nullopt, std::nullopt}),
           flow("f2", "", SlaTarget{std::nullopt, 99.0, std::nullopt, std::nullopt})});
    runs("f2", 0, 10, 1'000);
    const auto out = evaluate_sla(*store, kNoon + kMinute, state);
    EXPECT_TRUE(state.loaded);
    ASSERT_EQ(out.alerts.size(), 1u);
    EXPECT_EQ(out.alerts[0].title, "SLA breach: f2");  // no name: the id
    // The idle flow's incident stays open.
    EXPECT_EQ(open_breaches(), (std::vector<OpenBreach>{{"f2", "success_rate"}, {"idle", "success_rate"}}));
}

TEST_F(SlaCase, AStoreErrorEndsTheRunAndTheListIsStillRepublished) {
    flows({flow("f1", "", SlaTarget{std::nullopt, 99.0, std::nullopt, std::nullopt})});
    runs("f1", 0, 10, 1'000);
    // Leaves one entry in the shared list, so finding it empty later proves that the failed
    // evaluation replaced it.
    ASSERT_EQ(evaluate_sla(*store, kNoon + kMinute, state).alerts.size(), 1u);
    ASSERT_EQ(open_breaches().size(), 1u);
    {
        db::testing::SideDb side(dir.db_path().string());
        side.exec("DROP TABLE incident");
    }
    // A new state has not loaded the stored incidents yet, so its evaluation has to read the table
    // that was just dropped.
    SlaTaskState restarted;
    const auto out = evaluate_sla(*store, kNoon + 2 * kMinute, restarted);
    ASSERT_TRUE(out.error);
    EXPECT_FALSE(restarted.loaded);  // the next evaluation loads again
    EXPECT_TRUE(open_breaches().empty());
}

TEST_F(SlaCase, TheMaintenanceTaskFlushesJudgesAndDispatchesEachBreachOnce) {
    namespace asio = boost::asio;
    flows({flow("f1", "Packing", SlaTarget{100.0, 99.0, std::nullopt, std::nullopt})});
    // Recorded, not flushed: the task's own step writes them first.
    for (int i = 0; i < 10; ++i)
        store->record_call(BucketScope::Flow, "f1", "", 500'000, CallOutcome::Error, 0, kNoon);
    std::vector<std::int64_t> ticks;
    // The ticks span 120 s, so more than one evaluation falls due and the later one must not
    // dispatch the same breaches again.
    for (int i = 0; i < 13; ++i) ticks.push_back(kNoon + i * 10'000);  // flush 10 s, evaluate 60 s
    std::size_t next = 0;
    std::int64_t now = 0;
    std::vector<std::string> dispatched;
    asio::io_context io;
    SlaTaskParts parts;
    parts.store = store;
    // Blocking work goes to the same io_context, which one thread runs, so the locals captured
    // below need no lock.
    parts.blocking = io.get_executor();
    // False is the end signal: the task finishes and io.run() can return. Each tick sets `now`
    // first, so wall_ms agrees with the tick being handled.
    parts.next_tick = [&]() -> asio::awaitable<bool> {
        if (next == ticks.size()) co_return false;
        now = ticks[next++];
        co_return true;
    };
    parts.wall_ms = [&] { return now; };
    parts.evaluate = evaluate_sla;
    parts.dispatch = [&](core::Alert a) { dispatched.push_back(a.severity + " " + a.title); };
    // asio::detached drops an exception from the task, so one would show only through the checks
    // after io.run().
    asio::co_spawn(io, sla_maintenance_task(std::move(parts)), asio::detached);
    io.run();
    EXPECT_EQ(dispatched, (std::vector<std::string>{"warning SLA breach: Packing", "critical SLA breach: Packing"}));
    EXPECT_EQ(incidents().size(), 2u);
}

}  // namespace
}  // namespace kelm::insight
