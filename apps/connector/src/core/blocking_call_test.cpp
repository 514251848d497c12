#include "core/blocking_call.hpp"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>

#include <gtest/gtest.h>

#include "core/blocking_pool_test_support.hpp"
#include "core/thread_start.hpp"

namespace kelm::core {
namespace {

namespace asio = boost::asio;

// A loop on several threads, as the service runs its runtime, and a pool
// for the blocking work.
class Loops {
public:
    Loops() : guard_(asio::make_work_guard(io)) {
        for (int i = 0; i < 3; ++i) threads_.emplace_back([this] { io.run(); });
    }
    ~Loops() {
        guard_.reset();
        for (auto& t : threads_) t.join();
        pool.join();
    }

    asio::io_context io;
    asio::thread_pool pool{2};

private:
    asio::executor_work_guard<asio::io_context::executor_type> guard_;
    std::vector<std::thread> threads_;
};

TEST(CallBlocking, HandsBackTheResultOrWhatTheWorkThrewOnTheCallersStrand) {
    Loops loops;
    auto strand = asio::make_strand(loops.io);
    auto answer = asio::co_spawn(
        strand,
        [&]() -> asio::awaitable<std::string> {
            std::string seen;
            auto value = co_await call_blocking(loops.pool.get_executor(), [] { return 41 + 1; });
            seen += std::to_string(value) + (strand.running_in_this_thread() ? " home" : " away");
            bool ran = false;
            co_await call_blocking(loops.pool.get_executor(),
                                   [&] { ran = loops.pool.get_executor().running_in_this_thread(); });
            seen += ran ? ", ran on the pool" : ", ran elsewhere";
            try {
                co_await call_blocking(loops.pool.get_executor(),
                                       []() -> int { throw std::runtime_error("disk full"); });
                seen += ", nothing thrown";
            } catch (const std::runtime_error& e) {
                seen += std::string(", threw ") + e.what();
            }
            co_return seen;
        },
        asio::use_future);
    EXPECT_EQ(answer.get(), "42 home, ran on the pool, threw disk full");
}

// The caller is cancelled on its own strand just as the pool answers, again
// and again: the cancellation must never be carried to the pool's threads,
// where it would read the caller's cancellation state after the caller has
// resumed and cleared it. Under AddressSanitizer or ThreadSanitizer a
// cancellation that reaches across shows up here.
TEST(CallBlocking, ACancellationAsTheWorkCompletesStaysWithTheCaller) {
    constexpr int kRuns = 3000;
    Loops loops;
    std::atomic<int> worked{0};
    std::vector<std::shared_ptr<asio::cancellation_signal>> signals;
    for (int i = 0; i < kRuns; ++i) {
        auto strand = asio::make_strand(loops.io);
        // Lives till the loops have stopped: the finished task's unwinding
        // still reaches it through the slot.
        auto signal = signals.emplace_back(std::make_shared<asio::cancellation_signal>());
        std::promise<int> answered;
        asio::co_spawn(
            strand,
            [&loops, &worked, i]() -> asio::awaitable<int> {
                co_return co_await call_blocking(loops.pool.get_executor(), [&worked, i] {
                    worked.fetch_add(1);
                    return i;
                });
            },
            asio::bind_cancellation_slot(signal->slot(), [&answered](std::exception_ptr e, int value) {
                if (e) {
                    answered.set_exception(e);
                } else {
                    answered.set_value(value);
                }
            }));
        asio::post(strand, [signal] { signal->emit(asio::cancellation_type::terminal); });
        // The work had finished when the cancellation came: its answer counts.
        ASSERT_EQ(answered.get_future().get(), i);
    }
    EXPECT_EQ(worked.load(), kRuns);
}

// With a deadline: the answer when it comes in time, what the work threw,
// and none when the deadline passes first, while the work, which cannot be
// stopped, finishes on the pool later and its answer is dropped.
TEST(CallBlockingWithin, AnswersInTimeRethrowsOrGivesUpAtTheDeadline) {
    Loops loops;
    BlockingPool calls(4);
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    std::promise<void> late_done;
    auto answer = asio::co_spawn(
        loops.io,
        [&]() -> asio::awaitable<std::string> {
            const auto later = std::chrono::steady_clock::now() + std::chrono::hours(1);
            std::string seen;
            auto quick = [] { return 7; };
            auto value = co_await call_blocking(calls, later, std::move(quick));
            seen += value ? std::to_string(*value) : "none";
            auto throwing = []() -> int { throw std::runtime_error("refused"); };
            try {
                co_await call_blocking(calls, later, std::move(throwing));
                seen += ", nothing thrown";
            } catch (const std::runtime_error& e) {
                seen += std::string(", threw ") + e.what();
            }
            // Already past: the wait ends although the work is held.
            auto held = [released, &late_done] {
                released.wait();
                late_done.set_value();
                return std::string("late");
            };
            auto gone = co_await call_blocking(calls, std::chrono::steady_clock::now(), std::move(held));
            seen += gone ? ", answered " + *gone : ", gave up";
            co_return seen;
        },
        asio::use_future);
    EXPECT_EQ(answer.get(), "7, threw refused, gave up");
    release.set_value();
    late_done.get_future().wait();
}

// Work that cannot be taken back runs only if it starts in time: queued
// past its deadline it never runs; started, it is waited for to its end.
TEST(CallBlockingUnlessStarted, GivesUpOnlyWhatHasNotStarted) {
    Loops loops;
    // A free thread takes the work well within two seconds however busy the
    // machine; the work then runs past the deadline.
    const struct {
        const char* name;
        bool pool_held;
        std::chrono::milliseconds wait;
        std::optional<int> answer;
        bool ran;
    } cases[] = {
        {"queued behind a held thread", true, std::chrono::milliseconds(20), std::nullopt, false},
        {"started before its deadline, ending after it", false, std::chrono::milliseconds(2000), 7, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        test_support::HeldPool held;
        if (!c.pool_held) held.release_and_drain();
        std::atomic<bool> ran{false};
        auto answer = asio::co_spawn(
            loops.io,
            [&]() -> asio::awaitable<std::optional<int>> {
                const auto deadline = std::chrono::steady_clock::now() + c.wait;
                auto work = [&ran, deadline] {
                    ran = true;
                    std::this_thread::sleep_until(deadline + std::chrono::milliseconds(100));
                    return 7;
                };
                co_return co_await call_blocking_unless_started(*held.pool(), deadline, std::move(work));
            },
            asio::use_future);
        EXPECT_EQ(answer.get(), c.answer);
        held.release_and_drain();
        EXPECT_EQ(ran.load(), c.ran);
    }
}

// A call never waits for a thread behind another, slower one: every held
// call runs at once, up to the bound; past it, work queues until a thread
// is free.
TEST(BlockingPool, StartsAThreadPerWaitingCallUpToItsBound) {
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    std::mutex mu;
    std::condition_variable changed;
    int running = 0;
    int finished = 0;
    {
        BlockingPool pool(3);
        EXPECT_EQ(pool.threads(), 0u);  // nothing started before the first call
        for (int i = 0; i < 4; ++i)
            pool.post([&] {
                {
                    std::lock_guard lock(mu);
                    ++running;
                }
                changed.notify_all();
                released.wait();
                std::lock_guard lock(mu);
                ++finished;
                changed.notify_all();
            });
        {
            std::unique_lock lock(mu);
            changed.wait(lock, [&] { return running == 3; });
            EXPECT_EQ(finished, 0);
        }
        EXPECT_EQ(pool.threads(), 3u);
        release.set_value();
        std::unique_lock lock(mu);
        changed.wait(lock, [&] { return finished == 4; });
        EXPECT_EQ(running, 4);
    }
    // Work queued at the pool's end still runs before its threads stop.
    int ran = 0;
    {
        BlockingPool pool(1);
        std::promise<void> hold;
        std::shared_future<void> held = hold.get_future().share();
        pool.post([held] { held.wait(); });
        for (int i = 0; i < 3; ++i) pool.post([&ran] { ++ran; });
        hold.set_value();
    }
    EXPECT_EQ(ran, 3);
}

// At the system's thread limit: with no thread to take it, the work is
// refused to its caller and never runs; with one, it waits its turn there.
TEST(BlockingPool, AThreadTheSystemRefusesFailsOnlyWorkNobodyWouldRun) {
    std::atomic<int> ran = 0;
    {
        BlockingPool pool(2);
        {
            test_support::RefuseThreadStarts refuse;
            EXPECT_THROW(pool.post([&ran] { ran += 1; }), std::system_error);
        }
        std::promise<void> done;
        pool.post([&ran, &done] {
            ran += 10;
            done.set_value();
        });
        done.get_future().wait();
        EXPECT_EQ(pool.threads(), 1u);
    }
    EXPECT_EQ(ran, 10);

    ran = 0;
    {
        BlockingPool pool(2);
        std::promise<void> hold;
        std::shared_future<void> held = hold.get_future().share();
        pool.post([held] { held.wait(); });
        {
            test_support::RefuseThreadStarts refuse;
            EXPECT_NO_THROW(pool.post([&ran] { ran += 1; }));
        }
        EXPECT_EQ(pool.threads(), 1u);
        hold.set_value();
    }
    EXPECT_EQ(ran, 1);
}

}  // namespace
}  // namespace kelm::core
