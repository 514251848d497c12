// The Asio driver fires due jobs on the event loop and stops cleanly.
#include "scheduler/scheduler_driver.hpp"

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>
#include <boost/asio/io_context.hpp>

namespace kelm::scheduler {
namespace {

using namespace std::chrono_literals;

TEST(SchedulerDriverTest, FiresJobsAddedAfterStartOnTheEventLoop) {
    boost::asio::io_context io;
    auto scheduler = std::make_shared<Scheduler>();
    SchedulerDriver driver(io, scheduler, 10s);
    driver.start();
    int runs = 0;
    // Added after start with a long maximum sleep: only the change hook can
    // wake the driver in time.
    scheduler->add_interval("fast", 5ms, [&](TimePoint) {
        if (++runs == 3) {
            driver.stop();
            io.stop();
        }
    });
    io.run_for(30s);
    EXPECT_EQ(runs, 3);
}

// A stop from another thread during a tick waits for the tick to end: a
// tick that read the driver as running before the stop fires nothing after
// stop() has returned.
TEST(SchedulerDriverTest, AStopDuringATickReturnsOnlyOnceTheTickHasEnded) {
    boost::asio::io_context io;
    auto scheduler = std::make_shared<Scheduler>();
    SchedulerDriver driver(io, scheduler, 10ms);
    std::mutex mu;
    std::condition_variable changed;
    bool entered = false;
    bool stop_called = false;
    std::atomic<bool> finished = false;
    scheduler->add_interval("slow", 1ms, [&](TimePoint) {
        std::unique_lock lock(mu);
        if (entered) return;
        entered = true;
        changed.notify_all();
        changed.wait(lock, [&] { return stop_called; });
        // Still at work once the stop has begun: a stop that does not wait
        // for the tick returns first.
        lock.unlock();
        std::this_thread::sleep_for(50ms);
        finished = true;
    });
    driver.start();
    std::thread loop([&] { io.run_for(30s); });
    {
        std::unique_lock lock(mu);
        ASSERT_TRUE(changed.wait_for(lock, 30s, [&] { return entered; }));
    }
    std::thread stopper([&] {
        {
            std::lock_guard lock(mu);
            stop_called = true;
        }
        changed.notify_all();
        driver.stop();
        EXPECT_TRUE(finished.load());
        io.stop();
    });
    stopper.join();
    loop.join();
}

}  // namespace
}  // namespace kelm::scheduler
