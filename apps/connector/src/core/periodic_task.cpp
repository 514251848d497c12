#include "core/periodic_task.hpp"

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "core/thread_name.hpp"

namespace kelm::core {

namespace {

using Clock = std::chrono::steady_clock;

// Waits until `deadline`; false when the stop came first.
bool wait_until(Clock::time_point deadline, const std::stop_token& stop) {
    std::mutex mu;
    std::condition_variable_any wake;
    std::unique_lock lock(mu);
    wake.wait_until(lock, stop, deadline, [] { return false; });
    return !stop.stop_requested();
}

}  // namespace

bool sleep_unless_stopped(std::chrono::milliseconds duration, std::stop_token stop) {
    return wait_until(Clock::now() + duration, stop);
}

struct PeriodicTask::State {
    std::atomic<std::uint64_t> runs{0};
    std::jthread thread;
};

PeriodicTask::PeriodicTask(std::chrono::milliseconds period, Pace pace, Run run) : state_(std::make_unique<State>()) {
    State* st = state_.get();
    st->thread = std::jthread([st, period, pace, run = std::move(run)](std::stop_token stop) {
        name_this_thread("kelm-periodic");
        auto next = Clock::now();
        while (!stop.stop_requested()) {
            run(stop);
            st->runs.fetch_add(1, std::memory_order_relaxed);
            next = (pace == Pace::fixed_rate ? next : Clock::now()) + period;
            wait_until(next, stop);
        }
    });
}

PeriodicTask::~PeriodicTask() {
    stop();
}

void PeriodicTask::stop() {
    if (!state_->thread.joinable()) return;
    state_->thread.request_stop();
    state_->thread.join();
}

std::uint64_t PeriodicTask::runs() const {
    return state_->runs.load(std::memory_order_relaxed);
}

}  // namespace kelm::core
