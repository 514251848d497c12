// The system clock and the manual clock of the runtime's loops.
#include "sources/runtime/clock.hpp"

#include <algorithm>
#include <limits>

namespace kelm::connector {

void Wakeup::notify() {
    {
        std::lock_guard lock(mu_);
        fired_ = true;
    }
    cv_.notify_all();
}

std::int64_t deadline_after(std::int64_t reading_ms, std::uint64_t ms) {
    constexpr std::int64_t kLatest = std::numeric_limits<std::int64_t>::max();
    // Unsigned, so that the room is right for a reading below 0 as well.
    const std::uint64_t room = static_cast<std::uint64_t>(kLatest) - static_cast<std::uint64_t>(reading_ms);
    if (ms >= room) return kLatest;
    return static_cast<std::int64_t>(static_cast<std::uint64_t>(reading_ms) + ms);
}

namespace {

std::int64_t steady_reading_ms(std::chrono::steady_clock::time_point t) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
}

}  // namespace

std::int64_t SystemClock::now_ms() const {
    return steady_reading_ms(std::chrono::steady_clock::now());
}

std::int64_t SystemClock::wall_ms() const {
    const auto now = std::chrono::system_clock::now().time_since_epoch();
    return std::chrono::duration_cast<std::chrono::milliseconds>(now).count();
}

bool SystemClock::wait_until(std::int64_t deadline_ms, Wakeup& wake) {
    // A wait without an end (a scheduled adapter waits only for its trigger)
    // is cut into hours: a steady-clock time point cannot hold "never", and
    // every caller re-checks its condition after a wake-up. What is left is
    // measured from the same reading the wait starts at, so the wait does not
    // end before `now_ms` has reached the deadline.
    constexpr std::int64_t kLongestWaitMs = 3'600'000;
    const auto start = std::chrono::steady_clock::now();
    const std::int64_t start_ms = steady_reading_ms(start);
    const std::int64_t left_ms = deadline_ms > start_ms ? std::min(deadline_ms - start_ms, kLongestWaitMs) : 0;
    const auto until = start + std::chrono::milliseconds(left_ms);
    std::unique_lock lock(wake.mu_);
    const bool woken = wake.cv_.wait_until(lock, until, [&] { return wake.fired_; });
    wake.fired_ = false;
    return woken;
}

bool ManualClock::wait_until(std::int64_t deadline_ms, Wakeup& wake) {
    {
        std::lock_guard lock(mu_);
        waiting_.insert(&wake);
    }
    waiters_changed_.notify_all();
    bool woken;
    {
        std::unique_lock lock(wake.mu_);
        wake.cv_.wait(lock, [&] { return wake.fired_ || now_.load() >= deadline_ms; });
        woken = wake.fired_;
        wake.fired_ = false;
    }
    {
        std::lock_guard lock(mu_);
        waiting_.erase(waiting_.find(&wake));
    }
    waiters_changed_.notify_all();
    return woken;
}

void ManualClock::advance(std::int64_t ms) {
    std::lock_guard lock(mu_);
    now_.fetch_add(ms);
    // Under the clock's lock a waiter cannot leave (and be destroyed)
    // before it is told.
    for (Wakeup* w : waiting_) {
        std::lock_guard wl(w->mu_);
        w->cv_.notify_all();
    }
}

bool ManualClock::wait_for_waiters(std::size_t n, std::chrono::milliseconds limit) {
    std::unique_lock lock(mu_);
    return waiters_changed_.wait_for(lock, limit, [&] { return waiting_.size() >= n; });
}

std::size_t ManualClock::waiters() const {
    std::lock_guard lock(mu_);
    return waiting_.size();
}

}  // namespace kelm::connector
