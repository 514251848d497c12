#include "core/periodic_task.hpp"

#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace kelm::core {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Polls until `done` holds, for at most `limit`.
template <class Done>
bool eventually(Done done, Clock::duration limit = 5s) {
    const auto deadline = Clock::now() + limit;
    while (!done() && Clock::now() < deadline) std::this_thread::sleep_for(10ms);
    return done();
}

TEST(SleepUnlessStopped, WaitsTheDurationUnlessStopped) {
    std::stop_source source;
    const auto t0 = Clock::now();
    EXPECT_TRUE(sleep_unless_stopped(30ms, source.get_token()));
    EXPECT_GE(Clock::now() - t0, 30ms);

    std::thread stopper([&] {
        std::this_thread::sleep_for(20ms);
        source.request_stop();
    });
    EXPECT_FALSE(sleep_unless_stopped(std::chrono::hours(1), source.get_token()));
    stopper.join();
    EXPECT_FALSE(sleep_unless_stopped(std::chrono::hours(1), source.get_token()));
}

TEST(PeriodicTask, RunsAtOnceAndAStopDuringTheWaitIsPrompt) {
    PeriodicTask task(std::chrono::hours(1), PeriodicTask::Pace::fixed_rate, [](std::stop_token) {});
    ASSERT_TRUE(eventually([&] { return task.runs() == 1; }));
    const auto t0 = Clock::now();
    task.stop();
    EXPECT_LT(Clock::now() - t0, 5s);
    EXPECT_EQ(task.runs(), 1u);
    task.stop();
}

TEST(PeriodicTask, AStopDuringARunReachesTheRunThroughItsToken) {
    std::atomic<bool> started{false};
    std::atomic<bool> cut_short{false};
    auto task = std::make_unique<PeriodicTask>(10ms, PeriodicTask::Pace::fixed_delay, [&](std::stop_token stop) {
        started = true;
        cut_short = !sleep_unless_stopped(std::chrono::hours(1), stop);
    });
    ASSERT_TRUE(eventually([&] { return started.load(); }));
    task.reset();
    EXPECT_TRUE(cut_short);
}

TEST(PeriodicTask, PaceDecidesWhetherMissedRunsFollowAtOnce) {
    struct Case {
        PeriodicTask::Pace pace;
        bool second_run_at_once;
    };
    // Long enough that a scheduling stall cannot pass for a period.
    constexpr auto kPeriod = 500ms;
    for (const Case c : {Case{PeriodicTask::Pace::fixed_rate, true}, Case{PeriodicTask::Pace::fixed_delay, false}}) {
        std::mutex mu;
        std::vector<Clock::time_point> starts;
        std::vector<Clock::time_point> ends;
        PeriodicTask task(kPeriod, c.pace, [&](std::stop_token) {
            std::lock_guard lock(mu);
            starts.push_back(Clock::now());
            // The first run lasts three periods.
            if (starts.size() == 1) std::this_thread::sleep_for(3 * kPeriod);
            ends.push_back(Clock::now());
        });
        ASSERT_TRUE(eventually([&] { return task.runs() >= 3; }, 20s));
        task.stop();
        std::lock_guard lock(mu);
        const auto gap = starts[1] - ends[0];
        EXPECT_EQ(gap < kPeriod, c.second_run_at_once) << static_cast<int>(c.pace);
        // Later runs keep to the period.
        if (!c.second_run_at_once) {
            EXPECT_GE(starts[2] - ends[1], kPeriod);
        }
    }
}

}  // namespace
}  // namespace kelm::core
