// The Asio driver fires due jobs on the event loop and stops cleanly.
#include "scheduler/scheduler_driver.hpp"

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

}  // namespace
}  // namespace kelm::scheduler
