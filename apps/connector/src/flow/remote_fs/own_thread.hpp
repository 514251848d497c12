// A thread of one connection's own for its blocking client calls, so they
// never take the shared pool for blocking work, and an await on it that the
// caller may abandon (a time limit, a cancelled task) while the call runs
// on to its end.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>

#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace kelm::pipeline::remote_fs {

class OwnThread {
public:
    // `idle`, when given, runs on the thread each time `idle_after` passes
    // without a job.
    explicit OwnThread(std::function<void()> idle = {},
                       std::chrono::steady_clock::duration idle_after = std::chrono::hours(24))
        : state_(std::make_shared<State>()) {
        std::thread([state = state_, idle = std::move(idle), idle_after] {
            std::unique_lock lock(state->mu);
            const auto ready = [&] { return state->stopping || !state->jobs.empty(); };
            for (;;) {
                if (!idle) {
                    state->wake.wait(lock, ready);
                } else if (!state->wake.wait_for(lock, idle_after, ready)) {
                    lock.unlock();
                    idle();
                    lock.lock();
                    continue;
                }
                if (state->jobs.empty()) return;
                auto job = std::move(state->jobs.front());
                state->jobs.pop_front();
                lock.unlock();
                job();
                job = nullptr;
                lock.lock();
            }
        }).detach();
    }
    OwnThread(const OwnThread&) = delete;
    OwnThread& operator=(const OwnThread&) = delete;
    // The thread runs what is queued, then ends on its own: nobody waits
    // for a call that hangs until its client gives up.
    ~OwnThread() {
        std::lock_guard lock(state_->mu);
        state_->stopping = true;
        state_->wake.notify_one();
    }

    void post(std::function<void()> job) {
        std::lock_guard lock(state_->mu);
        state_->jobs.push_back(std::move(job));
        state_->wake.notify_one();
    }

private:
    struct State {
        std::mutex mu;
        std::condition_variable wake;
        std::deque<std::function<void()>> jobs;
        bool stopping = false;
    };
    std::shared_ptr<State> state_;
};

// Runs `job` on `thread` and waits for its result, at most `limit` when
// given. Nothing when the limit passed, the waiting task was cancelled or
// the job threw; a job waited for no longer finishes unobserved, so it must
// own everything it touches, and one still queued then never runs (a retry
// of the caller's would do its work a second time).
template <class R>
boost::asio::awaitable<std::optional<R>> run_on(OwnThread& thread, std::function<R()> job,
                                                std::optional<std::chrono::steady_clock::duration> limit = {}) {
    namespace asio = boost::asio;
    auto ex = co_await asio::this_coro::executor;
    // The answer's handler and the waiter may run at once on two threads of
    // an executor that is not a strand, and a timer is not safe to use from
    // two threads: every touch of the result and the timer is under `mu`.
    struct Wait {
        explicit Wait(const asio::any_io_executor& ex) : timer(ex) {}
        std::mutex mu;
        asio::steady_timer timer;
        bool answered = false;
        bool abandoned = false;
        std::optional<R> result;
    };
    auto wait = std::make_shared<Wait>(ex);
    wait->timer.expires_after(limit.value_or(std::chrono::hours(24 * 365)));
    // The timer belongs to the waiter's executor: the thread hands its
    // share over with the result and keeps nothing of it. The waiter's
    // executor is held as one work-counting executor, given up last (see
    // `records::on_pool`), and the job goes before the waiter resumes.
    thread.post([wait, job = std::move(job),
                 home = asio::prefer(ex, asio::execution::outstanding_work.tracked)]() mutable {
        std::optional<R> result;
        bool given_up = false;
        {
            std::lock_guard lock(wait->mu);
            given_up = wait->abandoned;
        }
        try {
            auto run = std::move(job);
            if (!given_up) result = run();
        } catch (const std::exception&) {
            // Read as an abandoned call; the thread goes on serving the
            // others (a read of a file too big for memory ends only itself).
        }
        asio::post(home, [wait = std::move(wait), result = std::move(result)]() mutable {
            std::lock_guard lock(wait->mu);
            wait->result = std::move(result);
            wait->answered = true;
            wait->timer.cancel();
        });
        [[maybe_unused]] const auto last = std::move(home);
    });
    boost::system::error_code ec;
    auto token = asio::redirect_error(asio::use_awaitable, ec);
    // Armed inside the initiation, under the lock: an answer either came
    // before (and the wait ends at once) or finds the wait armed and ends
    // it; a cancel that found nothing to end cannot leave it to the limit.
    co_await asio::async_initiate<decltype(token), void(boost::system::error_code)>(
        [wait](auto handler) {
            std::lock_guard lock(wait->mu);
            if (wait->answered) wait->timer.expires_at(asio::steady_timer::time_point::min());
            wait->timer.async_wait(std::move(handler));
        },
        token);
    std::optional<R> out;
    {
        std::lock_guard lock(wait->mu);
        out = std::move(wait->result);
        wait->abandoned = !wait->answered;
    }
    co_return out;
}

}  // namespace kelm::pipeline::remote_fs
