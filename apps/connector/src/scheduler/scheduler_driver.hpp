// Runs a Scheduler on an Asio event loop: a timer sleeps until the next fire
// time (at most one second, so a wall-clock jump is noticed) and calls
// `Scheduler::tick` with the scheduler's clock.
#pragma once

#include <chrono>
#include <memory>

#include "scheduler/scheduler.hpp"

namespace boost::asio {
class io_context;
}

namespace kelm::scheduler {

class SchedulerDriver {
public:
    SchedulerDriver(boost::asio::io_context& io, std::shared_ptr<Scheduler> scheduler,
                    std::chrono::milliseconds max_sleep = std::chrono::seconds(1));
    // Stops the timer; jobs already handed out keep running.
    ~SchedulerDriver();
    SchedulerDriver(const SchedulerDriver&) = delete;
    SchedulerDriver& operator=(const SchedulerDriver&) = delete;

    // Arms the timer; from now on due jobs fire on the io_context's threads.
    void start();
    // Cancels the timer; no job fires after this returns (one already running
    // finishes). Shutdown also clears the scheduler's table.
    void stop();

private:
    struct Impl;
    std::shared_ptr<Impl> impl_;
};

}  // namespace kelm::scheduler
