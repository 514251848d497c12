// Blocking work handed to the pool: its answer and exception reach the
// caller, and nothing of the work or of the caller's loop is left on the
// pool once the caller resumes.
#include "flow/records/on_pool.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/thread_pool.hpp>

namespace kelm::pipeline::records {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

TEST(OnPool, TheAnswerAndTheExceptionReachTheCaller) {
    asio::thread_pool pool(1);
    asio::io_context io;
    int answer = 0;
    std::string thrown;
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
            answer = co_await on_pool(pool.get_executor(), [] { return 7; });
            try {
                co_await on_pool(pool.get_executor(), []() -> int { throw std::runtime_error("disk gone"); });
            } catch (const std::runtime_error& e) {
                thrown = e.what();
            }
        },
        asio::detached);
    io.run();
    EXPECT_EQ(answer, 7);
    EXPECT_EQ(thrown, "disk gone");
    pool.join();
}

// The work's captures go on the pool before the caller resumes, and the
// caller's loop runs until the pool has let go of its executor: the loop,
// and the strand the caller runs on, are destroyed as soon as `run` returns.
TEST(OnPool, NothingIsLeftOnThePoolOnceTheCallerResumes) {
    struct SlowToGo {
        std::atomic<bool>* gone;
        ~SlowToGo() {
            std::this_thread::sleep_for(100ms);
            gone->store(true);
        }
    };
    asio::thread_pool pool(1);
    std::atomic<bool> work_gone{false};
    bool gone_when_resumed = false;
    {
        asio::io_context io;
        asio::co_spawn(
            asio::make_strand(io),
            [&]() -> asio::awaitable<void> {
                auto held = std::shared_ptr<SlowToGo>(new SlowToGo{&work_gone});
                co_await on_pool(pool.get_executor(), [held = std::move(held)] { return 1; });
                gone_when_resumed = work_gone.load();
            },
            asio::detached);
        io.run();
    }
    EXPECT_TRUE(gone_when_resumed);
    pool.join();
}

}  // namespace
}  // namespace kelm::pipeline::records
