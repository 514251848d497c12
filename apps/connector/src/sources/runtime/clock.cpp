// The system clock and the manual clock of the runtime's loops.
#include "sources/runtime/clock.hpp"

#include <algorithm>

namespace kelm::connector {

void Wakeup::notify() {
    {
        std::lock_guard lock(mu_);
        fired_ = true;
    }
    cv_.notify_all();
}

std::int64_t SystemClock::now_ms() const {
    const auto now = std::chrono::system_clock::now().time_since_epoch();
    return std::chrono::duration_cast<std::chrono::milliseconds>(now).count();
}

bool SystemClock::wait_until(std::int64_t deadline_ms, Wakeup& wake) {
    // Waits on the steady clock so that a change of the wall clock neither
    // stretches nor cuts the wait.
    // A wait without an end (a scheduled adapter waits only for its trigger)
    // is cut into hours: a steady-clock time point cannot hold "never", and
    // every caller re-checks its condition after a wake-up.
    constexpr std::int64_t kLongestWaitMs = 3'600'000;
    const auto remaining =
        std::chrono::milliseconds(std::clamp<std::int64_t>(deadline_ms - now_ms(), 0, kLongestWaitMs));
    const auto until = std::chrono::steady_clock::now() + remaining;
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
