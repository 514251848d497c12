// Time as the runtime's loops see it: a monotonic reading that every deadline
// and interval is measured on, the Unix time for what is stamped or shown,
// and a wait that ends at a deadline or when the loop is woken. Tests drive a
// manual clock instead of sleeping.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <set>

namespace kelm::connector {

// A wake-up a waiting loop can receive (a changed interval, a stop, a
// finished call). A notification before the wait is not lost.
class Wakeup {
public:
    void notify();

private:
    friend class SystemClock;
    friend class ManualClock;
    std::mutex mu_;
    std::condition_variable cv_;
    bool fired_ = false;
};

// `ms` after `reading_ms`, held at the largest reading: a setting meant as
// "no limit" (up to 2^64 - 1 ms) gives a deadline that never comes rather
// than one that has already passed.
std::int64_t deadline_after(std::int64_t reading_ms, std::uint64_t ms);

class Clock {
public:
    virtual ~Clock() = default;
    // Monotonic milliseconds from an arbitrary start, for deadlines,
    // intervals and stall checks: a step of the wall clock (a time server
    // correcting it) neither stops nor hurries a loop.
    virtual std::int64_t now_ms() const = 0;
    // Unix time in milliseconds, for timestamps and the times a status shows;
    // never compared with `now_ms`.
    virtual std::int64_t wall_ms() const = 0;
    // Returns once the clock has reached `deadline_ms` (false) or `wake` was
    // notified (true; the notification is consumed).
    virtual bool wait_until(std::int64_t deadline_ms, Wakeup& wake) = 0;
};

class SystemClock final : public Clock {
public:
    std::int64_t now_ms() const override;
    std::int64_t wall_ms() const override;
    bool wait_until(std::int64_t deadline_ms, Wakeup& wake) override;
};

// Time moves only when the test says so. The wall time starts equal to the
// loop time and moves with it, unless stepped on its own.
class ManualClock final : public Clock {
public:
    explicit ManualClock(std::int64_t start_ms = 1'700'000'000'000) : now_(start_ms) {}
    std::int64_t now_ms() const override { return now_.load(); }
    std::int64_t wall_ms() const override { return now_.load() + wall_offset_.load(); }
    bool wait_until(std::int64_t deadline_ms, Wakeup& wake) override;

    void advance(std::int64_t ms);
    // The wall clock jumps by `ms` (either way); the loop time stays.
    void step_wall(std::int64_t ms) { wall_offset_.fetch_add(ms); }
    // Blocks (in real time, at most `limit`) until at least `n` waits are in
    // progress: the point where a loop has gone to sleep.
    bool wait_for_waiters(std::size_t n, std::chrono::milliseconds limit = std::chrono::seconds(10));
    std::size_t waiters() const;

private:
    std::atomic<std::int64_t> now_;
    std::atomic<std::int64_t> wall_offset_{0};
    mutable std::mutex mu_;
    std::condition_variable waiters_changed_;
    std::multiset<Wakeup*> waiting_;
};

}  // namespace kelm::connector
