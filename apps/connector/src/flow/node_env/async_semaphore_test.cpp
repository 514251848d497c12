// The bound on outbound calls: permits in arrival order, a permit handed on
// when dropped (on any thread), and waits that are cancelled or abandoned
// taking nothing with them.
#include "flow/node_env/async_semaphore.hpp"

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace kelm::pipeline::node_env {
namespace {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
using namespace std::chrono_literals;

// Takes a permit and keeps it in `held` until the test drops it.
asio::awaitable<void> take(const AsyncSemaphore& sem, std::string name, std::vector<std::string>& order,
                           std::vector<SemaphorePermit>& held) {
    SemaphorePermit permit = co_await sem.acquire();
    if (!permit) co_return;
    order.push_back(std::move(name));
    held.push_back(std::move(permit));
}

// Runs what is ready; a waiter keeps its context busy, so run() would not return.
void settle(asio::io_context& io) {
    io.restart();
    io.poll();
}

TEST(AsyncSemaphore, WaitersAreServedInArrivalOrderAsPermitsComeBack) {
    asio::io_context io;
    AsyncSemaphore sem(2);
    std::vector<std::string> order;
    std::vector<SemaphorePermit> held;
    for (const char* name : {"a", "b", "c", "d", "e"}) asio::co_spawn(io, take(sem, name, order, held), asio::detached);
    settle(io);
    EXPECT_EQ(order, (std::vector<std::string>{"a", "b"}));
    EXPECT_EQ(sem.available(), 0u);

    held.erase(held.begin());  // one permit back: the longest waiter gets it
    settle(io);
    EXPECT_EQ(order, (std::vector<std::string>{"a", "b", "c"}));

    held.clear();  // two back
    settle(io);
    EXPECT_EQ(order, (std::vector<std::string>{"a", "b", "c", "d", "e"}));
    held.clear();
    EXPECT_EQ(sem.available(), 2u);
}

TEST(AsyncSemaphore, ACancelledWaitLeavesTheQueueAndTakesNothing) {
    asio::io_context io;
    AsyncSemaphore sem(1);
    std::vector<std::string> order;
    std::vector<SemaphorePermit> held;
    asio::co_spawn(io, take(sem, "holder", order, held), asio::detached);
    settle(io);
    ASSERT_EQ(held.size(), 1u);

    // A wait bounded by a timer, as a call bounded by its time-out waits.
    std::optional<bool> timed_out;
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
            asio::steady_timer timer(co_await asio::this_coro::executor, 20ms);
            auto first = co_await (sem.acquire() || timer.async_wait(asio::use_awaitable));
            timed_out = first.index() == 1;
        },
        asio::detached);
    asio::co_spawn(io, take(sem, "next", order, held), asio::detached);
    const auto give_up = std::chrono::steady_clock::now() + 5s;
    io.restart();
    while (!timed_out && std::chrono::steady_clock::now() < give_up) io.run_one_for(100ms);
    ASSERT_TRUE(timed_out.has_value());
    EXPECT_TRUE(*timed_out);

    held.clear();  // the permit passes over the abandoned wait to the next waiter
    settle(io);
    EXPECT_EQ(order, (std::vector<std::string>{"holder", "next"}));
    held.clear();
    EXPECT_EQ(sem.available(), 1u);
}

TEST(AsyncSemaphore, APermitDroppedOnAnotherThreadWakesTheWaiter) {
    asio::io_context io;
    AsyncSemaphore sem(1);
    std::vector<std::string> order;
    std::vector<SemaphorePermit> held;
    asio::co_spawn(io, take(sem, "first", order, held), asio::detached);
    settle(io);
    asio::co_spawn(io, take(sem, "second", order, held), asio::detached);

    SemaphorePermit first = std::move(held.front());
    held.clear();
    std::thread releaser([&first] {
        std::this_thread::sleep_for(10ms);
        first.reset();
    });
    io.restart();
    io.run();  // the waiting coroutine keeps the context running until served
    releaser.join();
    EXPECT_EQ(order, (std::vector<std::string>{"first", "second"}));
}

TEST(AsyncSemaphore, APermitHandedToAWaiterThatNeverResumesComesBack) {
    AsyncSemaphore sem(1);
    std::vector<std::string> order;
    std::vector<SemaphorePermit> held;
    {
        asio::io_context holder_io;
        asio::co_spawn(holder_io, take(sem, "holder", order, held), asio::detached);
        settle(holder_io);
    }
    {
        asio::io_context waiter_io;
        asio::co_spawn(waiter_io, take(sem, "waiter", order, held), asio::detached);
        waiter_io.poll();
        held.clear();  // handed to the waiter, whose context is then torn down unrun
    }
    EXPECT_EQ(order, std::vector<std::string>{"holder"});
    EXPECT_EQ(sem.available(), 1u);
}

}  // namespace
}  // namespace kelm::pipeline::node_env
