// Background work that repeats: a thread that runs a task at once and then
// once per period until it is stopped, and a wait that a stop request cuts
// short. Stopping never waits out a period.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <stop_token>

namespace kelm::core {

// Waits `duration`; false, at once, when `stop` is or becomes requested first.
bool sleep_unless_stopped(std::chrono::milliseconds duration, std::stop_token stop);

class PeriodicTask {
public:
    enum class Pace : std::uint8_t {
        // Runs fall due at the start plus whole periods; runs missed while
        // one lasted longer follow at once.
        fixed_rate,
        // Each wait starts when the previous run has ended.
        fixed_delay,
    };
    // A run sees the stop request through its token, to cut its own waits
    // short.
    using Run = std::function<void(std::stop_token)>;

    // Starts the thread; the first run begins at once.
    PeriodicTask(std::chrono::milliseconds period, Pace pace, Run run);
    ~PeriodicTask();
    PeriodicTask(const PeriodicTask&) = delete;
    PeriodicTask& operator=(const PeriodicTask&) = delete;

    // Asks the thread to end and waits until it has: a wait ends at once, a
    // run in progress finishes first. Later calls do nothing.
    void stop();
    // Runs finished so far.
    std::uint64_t runs() const;

private:
    struct State;
    std::unique_ptr<State> state_;
};

}  // namespace kelm::core
