#include "startup/runtime_threads.hpp"

#include <pthread.h>
#include <sched.h>

#include <future>

#include <gtest/gtest.h>
#include <boost/asio/post.hpp>

namespace kelm::startup {
namespace {

// Runs `f` on a thread limited to the first `count` processors this test
// may use (as `taskset` would).
unsigned on_processors(unsigned count, unsigned (*f)()) {
    cpu_set_t allowed;
    CPU_ZERO(&allowed);
    EXPECT_EQ(sched_getaffinity(0, sizeof allowed, &allowed), 0);
    cpu_set_t narrowed;
    CPU_ZERO(&narrowed);
    unsigned taken = 0;
    for (int cpu = 0; cpu < CPU_SETSIZE && taken < count; ++cpu)
        if (CPU_ISSET(cpu, &allowed)) {
            CPU_SET(cpu, &narrowed);
            ++taken;
        }
    unsigned seen = 0;
    std::thread t([&] {
        EXPECT_EQ(pthread_setaffinity_np(pthread_self(), sizeof narrowed, &narrowed), 0);
        seen = f();
    });
    t.join();
    return seen;
}

TEST(UsableProcessors, FollowTheAffinityMaskNotTheMachine) {
    cpu_set_t allowed;
    CPU_ZERO(&allowed);
    ASSERT_EQ(sched_getaffinity(0, sizeof allowed, &allowed), 0);
    const auto all = static_cast<unsigned>(CPU_COUNT(&allowed));
    EXPECT_EQ(usable_processors(), all);
    EXPECT_EQ(on_processors(1, usable_processors), 1u);
    if (all >= 2) EXPECT_EQ(on_processors(2, usable_processors), 2u);
}

TEST(RuntimeThreads, ServiceContextRunsWorkAndConnectionsGetOneContextPerProcessor) {
    RuntimeThreads runtime;
    EXPECT_EQ(runtime.connections.size(), usable_processors());
    std::promise<void> ran;
    boost::asio::post(runtime.service_io, [&ran] { ran.set_value(); });
    EXPECT_EQ(ran.get_future().wait_for(std::chrono::seconds(5)), std::future_status::ready);
    // Connection contexts run work of their own.
    std::promise<void> connection_ran;
    boost::asio::post(runtime.connections.next(), [&connection_ran] { connection_ran.set_value(); });
    EXPECT_EQ(connection_ran.get_future().wait_for(std::chrono::seconds(5)), std::future_status::ready);
}

}  // namespace
}  // namespace kelm::startup
