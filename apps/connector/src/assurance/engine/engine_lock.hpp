// The engine's one lock. Test builds (KELM_ASSURANCE_LOCK_AUDIT) remember on
// each thread whether it holds the lock, so that every step that must run
// outside it (a statement, a log event, an alert, a reject record) can count
// the times it did not.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>

namespace kelm::assurance {

class EngineLock {
public:
    void lock() {
        mu_.lock();
#ifdef KELM_ASSURANCE_LOCK_AUDIT
        ++held_here();
#endif
    }
    void unlock() {
#ifdef KELM_ASSURANCE_LOCK_AUDIT
        --held_here();
#endif
        mu_.unlock();
    }

    // Called where the engine lock must not be held.
    static void expect_released() {
#ifdef KELM_ASSURANCE_LOCK_AUDIT
        if (held_here() > 0) violations().fetch_add(1, std::memory_order_relaxed);
#endif
    }

    // Steps that ran while their thread held an engine lock; 0 outside test
    // builds.
    static std::uint64_t violation_count() {
#ifdef KELM_ASSURANCE_LOCK_AUDIT
        return violations().load(std::memory_order_relaxed);
#else
        return 0;
#endif
    }

private:
#ifdef KELM_ASSURANCE_LOCK_AUDIT
    static int& held_here() {
        thread_local int depth = 0;
        return depth;
    }
    static std::atomic<std::uint64_t>& violations() {
        static std::atomic<std::uint64_t> count{0};
        return count;
    }
#endif
    std::mutex mu_;
};

}  // namespace kelm::assurance
