// Time as the runtime's loops see it: the current Unix time and a wait that
// ends at a deadline or when the loop is woken. Tests drive a manual clock
// instead of sleeping.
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

class Clock {
public:
    virtual ~Clock() = default;
    // Unix time in milliseconds.
    virtual std::int64_t now_ms() const = 0;
    // Returns once the clock has reached `deadline_ms` (false) or `wake` was
    // notified (true; the notification is consumed).
    virtual bool wait_until(std::int64_t deadline_ms, Wakeup& wake) = 0;
};

class SystemClock final : public Clock {
public:
    std::int64_t now_ms() const override;
    bool wait_until(std::int64_t deadline_ms, Wakeup& wake) override;
};

// Time moves only when the test says so.
class ManualClock final : public Clock {
public:
    explicit ManualClock(std::int64_t start_ms = 1'700'000'000'000) : now_(start_ms) {}
    std::int64_t now_ms() const override { return now_.load(); }
    bool wait_until(std::int64_t deadline_ms, Wakeup& wake) override;

    void advance(std::int64_t ms);
    // Blocks (in real time, at most `limit`) until at least `n` waits are in
    // progress: the point where a loop has gone to sleep.
    bool wait_for_waiters(std::size_t n, std::chrono::milliseconds limit = std::chrono::seconds(10));
    std::size_t waiters() const;

private:
    std::atomic<std::int64_t> now_;
    mutable std::mutex mu_;
    std::condition_variable waiters_changed_;
    std::multiset<Wakeup*> waiting_;
};

}  // namespace kelm::connector
