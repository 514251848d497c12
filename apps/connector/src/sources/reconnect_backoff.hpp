// The wait between failed connection attempts of the adapters that hold one
// link per device (Modbus, EtherNet/IP): 1, 2, 4, 8, 16, then 30 s. Time is
// read through `MonotonicClock`, so tests step it instead of sleeping.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>

namespace kelm::sources {

using MonoTime = std::chrono::steady_clock::time_point;

class MonotonicClock {
public:
    virtual ~MonotonicClock() = default;
    virtual MonoTime now() const = 0;
};

// The process's steady clock; shared, stateless.
const MonotonicClock& steady_monotonic_clock();

// A clock that moves only when told to.
class FakeMonotonicClock final : public MonotonicClock {
public:
    MonoTime now() const override { return now_; }
    void advance(std::chrono::milliseconds by) { now_ += by; }

private:
    MonoTime now_{std::chrono::hours(1)};
};

// min(1000 ms << min(failures - 1, 5), 30000 ms); `failures` counts from 1.
std::chrono::milliseconds reconnect_delay(std::uint32_t failures);

// Consecutive failed connection attempts of one device and the time before
// which no new attempt is made.
class ReconnectBackoff {
public:
    // A back-off is running and `now` is before its end.
    bool waiting(MonoTime now) const { return retry_at_ && now < *retry_at_; }
    // Counts a failed attempt (the count stops at its maximum) and sets the
    // next allowed attempt.
    void failed(MonoTime now);
    // A connection was made: the back-off ends.
    void succeeded() {
        failures_ = 0;
        retry_at_.reset();
    }
    std::uint32_t failures() const { return failures_; }
    std::optional<MonoTime> retry_at() const { return retry_at_; }

private:
    std::uint32_t failures_ = 0;
    std::optional<MonoTime> retry_at_;
};

}  // namespace kelm::sources
