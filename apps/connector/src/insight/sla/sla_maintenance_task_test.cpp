#include "insight/sla/sla_maintenance_task.hpp"

#include <cstdint>
#include <stdexcept>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "core/log_capture_test_support.hpp"
#include "db/db_test_support.hpp"
#include "insight/store/insight_store_test_support.hpp"

namespace kelm::insight {
namespace {

namespace asio = boost::asio;
using namespace testing;

// Ticks at the given wall-clock times, then ends the task.
struct FakeTicks {
    std::vector<std::int64_t> times;
    std::size_t next = 0;
    std::int64_t now = 0;
};

void run_task(SlaTaskParts parts, std::shared_ptr<FakeTicks> ticks) {
    asio::io_context io;
    parts.blocking = io.get_executor();
    parts.next_tick = [ticks]() -> asio::awaitable<bool> {
        if (ticks->next == ticks->times.size()) co_return false;
        ticks->now = ticks->times[ticks->next++];
        co_return true;
    };
    parts.wall_ms = [ticks] { return ticks->now; };
    asio::co_spawn(io, sla_maintenance_task(std::move(parts)), asio::detached);
    io.run();
}

TEST(SlaMaintenanceTask, EvaluatesOnTheFirstTickAndThenEverySixth) {
    StoreDir dir;
    auto ticks = std::make_shared<FakeTicks>();
    for (int i = 0; i < 13; ++i) ticks->times.push_back(kNoon + i * 10'000);
    std::vector<std::int64_t> evaluated;
    SlaTaskParts parts;
    parts.store = dir.open();  // flush 10 s, evaluate 60 s
    parts.evaluate = [&](InsightStore&, std::int64_t now, SlaTaskState& state) -> SlaEvaluation {
        state.loaded = true;
        evaluated.push_back(now);
        return {};
    };
    run_task(std::move(parts), ticks);
    EXPECT_EQ(evaluated, (std::vector<std::int64_t>{kNoon, kNoon + 60'000, kNoon + 120'000}));
}

TEST(SlaMaintenanceTask, ATickUpTo500msEarlyStillEvaluates) {
    const struct {
        std::int64_t now, last, period;
        bool due;
    } cases[] = {{59'500, 0, 60'000, true}, {59'499, 0, 60'000, false}, {kNoon, 0, 60'000, true}};
    for (const auto& c : cases) EXPECT_EQ(sla_evaluation_due(c.now, c.last, c.period), c.due) << c.now;
}

// An evaluation period of centuries, or "no limit", is held to its range
// rather than wrapped into none at all: counted from the clock's origin, as
// every period is, it has not come round on any tick. The last row is
// 10^16 s: 10^13 s still fits the milliseconds' count.
TEST(SlaMaintenanceTask, AHugeEvaluationPeriodNeverComesRound) {
    const std::uint64_t huge[] = {UINT64_MAX, std::uint64_t{1} << 63, 10'000'000'000'000'000};
    for (const std::uint64_t secs : huge) {
        SCOPED_TRACE(secs);
        StoreDir dir;
        auto ticks = std::make_shared<FakeTicks>();
        ticks->times = {kNoon, kNoon + kHour, kNoon + kDay};
        SlaConfig settings;
        settings.evaluate_secs = secs;
        SlaTaskParts parts;
        parts.store = dir.open(settings);
        std::vector<std::int64_t> evaluated;
        parts.evaluate = [&](InsightStore&, std::int64_t now, SlaTaskState&) -> SlaEvaluation {
            evaluated.push_back(now);
            return {};
        };
        run_task(std::move(parts), ticks);
        EXPECT_EQ(evaluated, std::vector<std::int64_t>{});
    }
}

// Likewise a flush period: after the first tick the next one waits.
TEST(SlaMaintenanceTask, AHugeFlushPeriodLeavesTheSecondTickPending) {
    const std::uint64_t huge[] = {UINT64_MAX, std::uint64_t{1} << 63, 10'000'000'000'000};
    for (const std::uint64_t secs : huge) {
        SCOPED_TRACE(secs);
        StoreDir dir;
        SlaConfig settings;
        settings.flush_secs = secs;
        SlaTaskParts parts;
        parts.store = dir.open(settings);
        // Read once per tick of the task's own ticker.
        int ticks = 0;
        parts.wall_ms = [&ticks] {
            ++ticks;
            return kNoon;
        };
        asio::io_context io;
        parts.blocking = io.get_executor();
        asio::co_spawn(io, sla_maintenance_task(std::move(parts)), asio::detached);
        // The first tick comes at once; a wrapped period would then tick
        // again and again within a few milliseconds.
        const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (ticks == 0 && std::chrono::steady_clock::now() < give_up) io.run_one_for(std::chrono::milliseconds(100));
        ASSERT_EQ(ticks, 1);
        io.run_for(std::chrono::milliseconds(50));
        EXPECT_EQ(ticks, 1);
    }
}

TEST(SlaMaintenanceTask, AStepThatPanicsEveryTickCostsOnlyItsState) {
    StoreDir dir;
    auto ticks = std::make_shared<FakeTicks>();
    for (int i = 0; i < 3; ++i) ticks->times.push_back(kNoon + i * 60'000);
    std::vector<bool> loaded_before;
    SlaTaskParts parts;
    parts.store = dir.open();
    parts.store->record_call(BucketScope::Flow, "f", "", 10, CallOutcome::Ok, 0, kNoon);
    parts.evaluate = [&](InsightStore&, std::int64_t, SlaTaskState& state) -> SlaEvaluation {
        loaded_before.push_back(state.loaded);
        state.loaded = true;
        throw std::runtime_error("evaluation blew up");
    };
    core::test_support::LogCapture log("kelm_loom::insight::sla");
    run_task(parts, ticks);
    EXPECT_EQ(loaded_before, (std::vector<bool>{false, false, false}));  // a new state every time
    EXPECT_EQ(log.lines(), (std::vector<std::string>(3, "error: SLA maintenance task panicked; restarting its state")));
    // The maintenance of the step still ran before the evaluation threw.
    EXPECT_EQ(stored_rows(*parts.store, Resolution::Minute, BucketScope::Flow, kNoon, kNoon + kMinute).size(), 1u);
}

TEST(SlaMaintenanceTask, AlertsGoOutInOrderEachAfterItsWarning) {
    StoreDir dir;
    auto ticks = std::make_shared<FakeTicks>();
    ticks->times = {kNoon};
    SlaTaskParts parts;
    parts.store = dir.open();
    parts.evaluate = [](InsightStore&, std::int64_t, SlaTaskState&) -> SlaEvaluation {
        std::vector<core::Alert> alerts(2);
        alerts[0].title = "first";
        alerts[0].message = "one";
        alerts[1].title = "second";
        alerts[1].message = "two";
        return {std::move(alerts), std::nullopt};
    };
    core::test_support::LogCapture log("kelm_loom::insight::sla");
    std::vector<std::string> order;
    parts.dispatch = [&](core::Alert a) { order.push_back(std::to_string(log.lines().size()) + a.title); };
    run_task(std::move(parts), ticks);
    EXPECT_EQ(order, (std::vector<std::string>{"1first", "2second"}));
    EXPECT_EQ(log.lines(), (std::vector<std::string>{"warning: first: one", "warning: second: two"}));
}

TEST(SlaMaintenanceTask, FailuresAreLoggedAndTheTaskGoesOn) {
    StoreDir dir;
    auto ticks = std::make_shared<FakeTicks>();
    ticks->times = {kNoon, kNoon + 60'000};
    SlaTaskParts parts;
    parts.store = dir.open();
    db::testing::SideDb side(dir.db_path().string());
    side.exec("DROP TABLE bucket");
    parts.store->record_call(BucketScope::Flow, "f", "", 10, CallOutcome::Ok, 0, kNoon);
    parts.evaluate = [](InsightStore&, std::int64_t, SlaTaskState&) -> SlaEvaluation {
        return {{}, Error("no targets").caused_by("store gone")};
    };
    core::test_support::LogCapture log("kelm_loom::insight::sla");
    run_task(std::move(parts), ticks);
    const auto lines = log.lines();
    ASSERT_EQ(lines.size(), 4u);
    EXPECT_EQ(lines[0].rfind("warning: SLA flush failed: ", 0), 0u) << lines[0];
    EXPECT_EQ(lines[1], "warning: SLA evaluation failed: no targets: store gone");
    EXPECT_EQ(lines[3], "warning: SLA evaluation failed: no targets: store gone");
}

TEST(SlaTicker, FirstTickAtOnceAndNoBurstAfterALateOne) {
    asio::io_context io;
    // Long enough that a busy machine's pauses between the ticker's return
    // and the test's reading of the clock cannot pass for a burst.
    const auto period = std::chrono::milliseconds(400);
    std::vector<std::chrono::steady_clock::duration> gaps;
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
            SlaTicker ticker(io.get_executor(), period);
            auto before = std::chrono::steady_clock::now();
            co_await ticker.wait();
            const auto first = std::chrono::steady_clock::now() - before;
            EXPECT_LT(first, period);  // no timer wait at all
            // Make the next tick late by three periods of work.
            const auto busy_until = std::chrono::steady_clock::now() + 3 * period;
            while (std::chrono::steady_clock::now() < busy_until) {
            }
            co_await ticker.wait();  // late: fires at once
            before = std::chrono::steady_clock::now();
            co_await ticker.wait();  // a full period after the late one, not a catch-up
            gaps.push_back(std::chrono::steady_clock::now() - before);
        },
        asio::detached);
    io.run();
    ASSERT_EQ(gaps.size(), 1u);
    // A catch-up burst would come at once.
    EXPECT_GE(gaps[0], period / 2);
}

}  // namespace
}  // namespace kelm::insight
