#include "sandbox/js_watchdog.hpp"

#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>
#include <utility>

#include "sandbox/js_thread.hpp"

namespace kelm::sandbox {

struct JsWatchdog::State {
    std::mutex mutex;
    std::condition_variable wake;
    std::uint64_t next_token = 1;
    // Ordered by deadline so the thread sleeps until the earliest one.
    std::multimap<Clock::time_point, std::pair<std::uint64_t, std::function<void()>>> armed;
    std::map<std::uint64_t, decltype(armed)::iterator> by_token;
    // The thread looks at `armed` again by this time at the latest. An arming
    // due later needs no wake-up: a script runs for far less than its limit,
    // so waking the thread at every call would cost two thread switches a
    // call for nothing.
    Clock::time_point looks_by = Clock::time_point::max();

    void run() {
        std::unique_lock lock(mutex);
        for (;;) {
            if (armed.empty()) {
                looks_by = Clock::time_point::max();
                wake.wait(lock);
                continue;
            }
            const auto first = armed.begin();
            if (const auto at = first->first; Clock::now() < at) {
                looks_by = at;
                wake.wait_until(lock, at);
                continue;
            }
            // Fired under the lock, so that a disarm that returned has
            // really kept its engine from being poked afterwards.
            first->second.second();
            by_token.erase(first->second.first);
            armed.erase(first);
        }
    }
};

JsWatchdog::JsWatchdog() : state_(new State) {
    // Lives for the whole process, as the engines it watches may.
    auto started = start_named_thread("kelmdesk-js-dog", 256 * 1024, [s = state_] { s->run(); });
    if (!started) std::abort();
}

JsWatchdog& JsWatchdog::shared() {
    static JsWatchdog* watchdog = new JsWatchdog;
    return *watchdog;
}

std::uint64_t JsWatchdog::arm(Clock::time_point deadline, std::function<void()> fire) {
    std::lock_guard lock(state_->mutex);
    const auto token = state_->next_token++;
    const auto it = state_->armed.emplace(deadline, std::pair(token, std::move(fire)));
    state_->by_token.emplace(token, it);
    if (deadline < state_->looks_by) {
        state_->looks_by = deadline;
        state_->wake.notify_one();
    }
    return token;
}

void JsWatchdog::disarm(std::uint64_t token) {
    std::lock_guard lock(state_->mutex);
    const auto found = state_->by_token.find(token);
    if (found == state_->by_token.end()) return;
    state_->armed.erase(found->second);
    state_->by_token.erase(found);
}

}  // namespace kelm::sandbox
