// The awaits on a connection's own thread: the answer comes back, a limit
// abandons a call that runs on, and an answer and the limit that meet on two
// threads of an executor that is not a strand leave one of the two outcomes
// (the race detector runs this program too).
#include "flow/remote_fs/own_thread.hpp"

#include <atomic>
#include <future>
#include <new>

#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>

namespace kelm::pipeline::remote_fs {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

TEST(RunOnOwnThread, TheAnswerComesBackAndALimitAbandonsTheCall) {
    OwnThread thread;
    asio::io_context io;
    std::optional<int> answered;
    std::optional<int> abandoned = 0;
    std::promise<void> let_go;
    std::shared_future<void> released = let_go.get_future().share();
    std::atomic<bool> ran_on{false};
    bool waited = false;
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
            answered = co_await run_on<int>(thread, [] { return 7; });
            // The limit leaves the idle thread ample time to take the job:
            // one still queued when its wait ends never runs (the next case),
            // which a loaded machine made of a 10 ms limit.
            abandoned = co_await run_on<int>(
                thread,
                [released, &ran_on] {
                    released.wait();
                    ran_on = true;
                    return 8;
                },
                1s);
            waited = true;
        },
        asio::detached);
    // The held call keeps the context's work until it ends: run to the wait's end only.
    while (!waited) io.run_one();
    EXPECT_EQ(answered, 7);
    EXPECT_EQ(abandoned, std::nullopt);
    // The abandoned call still ends, and a later one is answered after it.
    let_go.set_value();
    std::optional<int> later;
    asio::co_spawn(
        io, [&]() -> asio::awaitable<void> { later = co_await run_on<int>(thread, [] { return 9; }); }, asio::detached);
    io.run();
    EXPECT_TRUE(ran_on);
    EXPECT_EQ(later, 9);
}

// A call still queued behind a slow one when its wait ends never runs:
// the caller retries it, and would otherwise have it done twice.
TEST(RunOnOwnThread, AJobStillQueuedWhenItsWaitEndsNeverRuns) {
    OwnThread thread;
    asio::io_context io;
    std::promise<void> let_go;
    std::shared_future<void> released = let_go.get_future().share();
    thread.post([released] { released.wait(); });
    std::atomic<bool> ran{false};
    std::optional<int> queued = 0;
    bool waited = false;
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
            queued = co_await run_on<int>(
                thread,
                [&ran] {
                    ran = true;
                    return 1;
                },
                10ms);
            waited = true;
        },
        asio::detached);
    while (!waited) io.run_one();
    EXPECT_EQ(queued, std::nullopt);
    let_go.set_value();
    // One thread takes the jobs in turn: once this one is answered, the
    // given-up one has had its turn.
    std::optional<int> later;
    asio::co_spawn(
        io, [&]() -> asio::awaitable<void> { later = co_await run_on<int>(thread, [] { return 9; }); }, asio::detached);
    io.run();
    EXPECT_EQ(later, 9);
    EXPECT_FALSE(ran);
}

TEST(RunOnOwnThread, AJobThatThrowsEndsOnlyItsOwnCall) {
    OwnThread thread;
    asio::io_context io;
    std::optional<int> thrown = 0;
    std::optional<int> next;
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
            thrown = co_await run_on<int>(thread, []() -> int { throw std::bad_alloc(); });
            next = co_await run_on<int>(thread, [] { return 3; });
        },
        asio::detached);
    io.run();
    EXPECT_EQ(thrown, std::nullopt);
    EXPECT_EQ(next, 3);
}

TEST(RunOnOwnThread, AnAnswerMeetingTheLimitOnAnotherThreadGivesOneOutcome) {
    OwnThread thread;
    asio::thread_pool pool(4);
    for (int i = 0; i < 300; ++i) {
        auto done = asio::co_spawn(
            pool,
            [&]() -> asio::awaitable<std::optional<int>> {
                co_return co_await run_on<int>(
                    thread,
                    [] {
                        std::this_thread::sleep_for(100us);
                        return 1;
                    },
                    100us);
            },
            asio::use_future);
        const std::optional<int> got = done.get();
        EXPECT_TRUE(!got || *got == 1);
    }
    pool.join();
}

TEST(RunOnOwnThread, AnAnswerThatComesBeforeTheWaitStartsIsNotMissed) {
    // Without a limit a missed answer would wait a year.
    OwnThread thread;
    asio::thread_pool pool(4);
    for (int i = 0; i < 2000; ++i) {
        auto done = asio::co_spawn(
            pool,
            [&]() -> asio::awaitable<std::optional<int>> { co_return co_await run_on<int>(thread, [] { return 1; }); },
            asio::use_future);
        ASSERT_EQ(done.wait_for(10s), std::future_status::ready) << "call " << i;
        EXPECT_EQ(done.get(), 1);
    }
    pool.join();
}

}  // namespace
}  // namespace kelm::pipeline::remote_fs
