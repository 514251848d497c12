// The bounded wait on a record's verdict: answered when the last part
// settles, none when the bound passes first, and the waiting thread stays
// free for other work meanwhile.
#include "engine/executor/ack_wait.hpp"

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "engine/executor/executor_test_support.hpp"

namespace kelm::pipeline::executor {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

std::optional<core::AckVerdict> wait_on(asio::io_context& io, AckWait& waiter, std::chrono::milliseconds bound) {
    std::optional<core::AckVerdict> got;
    bool done = false;
    asio::co_spawn(io, waiter.wait(bound), [&](std::exception_ptr, std::optional<core::AckVerdict> v) {
        got = std::move(v);
        done = true;
    });
    io.run();
    EXPECT_TRUE(done);
    return got;
}

TEST(AckWait, AnswersWhenTheLastPartSettlesOnAnotherThread) {
    asio::io_context io;
    auto [ack, receiver] = core::Ack::create();
    AckWait waiter(ack, std::move(receiver));
    std::thread settler([part = std::move(ack)]() mutable {
        std::this_thread::sleep_for(20ms);
        part.set_error("bad row");
        part.settle(core::AckOutcome::Failed);
    });
    const auto start = std::chrono::steady_clock::now();
    auto verdict = wait_on(io, waiter, 10s);
    settler.join();
    ASSERT_TRUE(verdict);
    EXPECT_EQ(verdict->outcome, core::AckOutcome::Failed);
    EXPECT_EQ(verdict->error, "bad row");
    EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
}

TEST(AckWait, AlreadySettledAnswersAtOnce) {
    asio::io_context io;
    auto [ack, receiver] = core::Ack::create();
    AckWait waiter(ack, std::move(receiver));
    ack.settle(core::AckOutcome::Done);
    auto verdict = wait_on(io, waiter, 10s);
    ASSERT_TRUE(verdict);
    EXPECT_EQ(verdict->outcome, core::AckOutcome::Done);
}

TEST(AckWait, NoneWhenTheBoundPassesFirstAndOtherWorkRunsMeanwhile) {
    asio::io_context io;
    auto [ack, receiver] = core::Ack::create();
    AckWait waiter(ack, std::move(receiver));
    bool other_ran = false;
    asio::post(io, [&] { other_ran = true; });
    auto verdict = wait_on(io, waiter, 30ms);
    EXPECT_FALSE(verdict);
    EXPECT_TRUE(other_ran);
    // Settling after the wait ended touches nothing of the finished wait.
    ack.settle(core::AckOutcome::Done);
    io.restart();
    io.run();
}

// A caller that went away ends its wait; a watcher that takes over once the
// caller was answered waits on for the verdict, whenever the caller went.
TEST(AckWait, AfterTheCallerIsReleasedItsGoingNoLongerEndsAWait) {
    for (const bool gone_before_release : {true, false}) {
        SCOPED_TRACE(gone_before_release ? "gone before" : "gone after");
        asio::io_context io;
        auto [ack, receiver] = core::Ack::create();
        AckWait waiter(ack, std::move(receiver));
        const auto caller_gone = waiter.abandoner();
        if (gone_before_release) {
            caller_gone();
            EXPECT_FALSE(wait_on(io, waiter, 10s));
            io.restart();
        }
        waiter.release_caller();
        if (!gone_before_release) caller_gone();
        std::thread settler([part = std::move(ack)]() mutable {
            std::this_thread::sleep_for(20ms);
            part.settle(core::AckOutcome::Retry);
        });
        const auto verdict = wait_on(io, waiter, 10s);
        settler.join();
        ASSERT_TRUE(verdict);
        EXPECT_EQ(verdict->outcome, core::AckOutcome::Retry);
    }
}

// Waits on a pool of threads, as the service's runtime runs them, with the
// last parts settled from a thread of their own (a broker's confirmations)
// while the waits start, run and end: each wait ends exactly once, a wait
// whose bound cannot pass first hears its verdict, and no thread touches a
// wait that another thread is resuming.
TEST(AckWait, WaitsOnAPoolEndOnceWhileSettlesFromAnotherThreadRaceThem) {
    struct Case {
        const char* name;
        std::chrono::milliseconds bound;
        bool settled_before_waiting;
    };
    const std::vector<Case> cases = {
        {"settled while the waits start and run", 60s, false},
        {"settled before the waits start", 60s, true},
        {"settles racing a bound of zero", 0ms, false},
        {"settles racing a bound that passes at once", 1ms, false},
    };
    constexpr std::size_t kWaits = 1000;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        testing::Runtime runtime(4);
        std::vector<std::unique_ptr<AckWait>> waits;
        std::vector<core::Ack> parts;
        for (std::size_t i = 0; i < kWaits; ++i) {
            auto [ack, receiver] = core::Ack::create();
            waits.push_back(std::make_unique<AckWait>(ack, std::move(receiver)));
            parts.push_back(std::move(ack));
        }
        auto outcome_of = [](std::size_t i) { return i % 3 == 0 ? core::AckOutcome::Failed : core::AckOutcome::Done; };
        auto settle_all = [&] {
            for (std::size_t i = 0; i < kWaits; ++i) parts[i].settle(outcome_of(i));
        };

        std::mutex mu;
        std::condition_variable ended_cv;
        std::size_t ended = 0;
        std::vector<int> ends(kWaits, 0);
        std::vector<std::optional<core::AckVerdict>> verdicts(kWaits);
        std::optional<std::thread> settler;
        if (c.settled_before_waiting)
            settle_all();
        else
            settler.emplace(settle_all);
        for (std::size_t i = 0; i < kWaits; ++i) {
            asio::co_spawn(runtime.executor(), waits[i]->wait(c.bound),
                           [&, i](std::exception_ptr, std::optional<core::AckVerdict> verdict) {
                               std::lock_guard lock(mu);
                               ++ends[i];
                               verdicts[i] = std::move(verdict);
                               ++ended;
                               ended_cv.notify_all();
                           });
        }
        if (settler) settler->join();
        {
            std::unique_lock lock(mu);
            ASSERT_TRUE(ended_cv.wait_for(lock, 120s, [&] { return ended == kWaits; }));
        }
        std::lock_guard lock(mu);
        for (std::size_t i = 0; i < kWaits; ++i) {
            ASSERT_EQ(ends[i], 1) << "wait " << i;
            if (c.bound < 60s && !verdicts[i]) continue;
            ASSERT_TRUE(verdicts[i]) << "wait " << i;
            EXPECT_EQ(verdicts[i]->outcome, outcome_of(i)) << "wait " << i;
        }
    }
}

}  // namespace
}  // namespace kelm::pipeline::executor
