// The bounded wait on a record's verdict: answered when the last part
// settles, none when the bound passes first, and the waiting thread stays
// free for other work meanwhile.
#include "engine/executor/ack_wait.hpp"

#include <thread>

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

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

}  // namespace
}  // namespace kelm::pipeline::executor
