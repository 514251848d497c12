#include "startup/runtime_threads.hpp"

#include <pthread.h>
#include <sched.h>

#include <atomic>
#include <future>
#include <system_error>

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

// A thread the system refuses to start: the runtime is not built, every
// thread already started has ended (one left joinable would end the
// process), and the error says what failed.
TEST(RuntimeThreads, AThreadThatCannotStartStopsTheOthersAndSaysSo) {
    const unsigned n = usable_processors();
    // Connections, lanes, then the service's own threads.
    const unsigned total = 2 * n + std::max(2u, n);
    for (const unsigned refused : {1u, 2u, n + 1, total}) {
        SCOPED_TRACE(refused);
        auto started = std::make_shared<std::atomic<unsigned>>(0);
        auto running = std::make_shared<std::atomic<int>>(0);
        const http::ThreadStart start = [started, running, refused](std::function<void()> body) {
            if (started->fetch_add(1) + 1 == refused)
                throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
            return std::thread([running, body = std::move(body)] {
                ++*running;
                body();
                --*running;
            });
        };
        try {
            RuntimeThreads runtime(start);
            ADD_FAILURE() << "built with a refused thread";
        } catch (const std::runtime_error& e) {
            EXPECT_EQ(std::string(e.what()).rfind("Failed building the Runtime: ", 0), 0u) << e.what();
        }
        EXPECT_EQ(started->load(), refused);
        EXPECT_EQ(running->load(), 0);
    }
}

}  // namespace
}  // namespace kelm::startup
