// The one thread that stops scripts at their deadlines. A sandbox arms it
// before engine work and disarms it after; only when an armed deadline
// passes does the watchdog ask that engine to run its interrupt check.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>

namespace kelm::sandbox {

class JsWatchdog {
public:
    using Clock = std::chrono::steady_clock;

    // The process-wide watchdog; its thread starts on first use.
    static JsWatchdog& shared();

    // Runs `fire` once on the watchdog thread at or after `deadline` unless
    // disarmed first. `fire` must be cheap and thread-safe.
    std::uint64_t arm(Clock::time_point deadline, std::function<void()> fire);
    // After this returns, the `fire` of that arming is not running and will
    // never run.
    void disarm(std::uint64_t token);

    struct State;

private:
    JsWatchdog();
    State* state_;
};

}  // namespace kelm::sandbox
