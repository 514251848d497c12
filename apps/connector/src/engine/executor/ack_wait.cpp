#include "engine/executor/ack_wait.hpp"

#include <mutex>

#include <boost/asio/async_result.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace kelm::pipeline::executor {

namespace asio = boost::asio;

// The settle hook runs on whatever thread settles the last part (a lane, a
// broker's client thread), the waiter on any thread of a pool. A timer is
// not safe to use from two threads at once, so every touch of the waiter's
// timer (arming it, cancelling it, letting it go) happens under `mu`.
struct AckWait::State {
    std::mutex mu;
    bool settled = false;
    bool abandoned = false;
    // Set once the waiter no longer answers to a caller.
    bool released = false;
    // The waiter's timer while it is armed.
    asio::steady_timer* timer = nullptr;

    // Called with the last part's settle: ends an armed wait at once.
    void on_settled() {
        std::lock_guard lock(mu);
        settled = true;
        if (timer) timer->cancel();
    }
    void on_abandoned() {
        std::lock_guard lock(mu);
        if (released) return;
        abandoned = true;
        if (timer) timer->cancel();
    }
};

AckWait::AckWait(const core::Ack& ack, core::AckReceiver receiver)
    : state_(std::make_shared<State>()), receiver_(std::move(receiver)) {
    ack.on_settle([state = state_](core::AckOutcome) { state->on_settled(); });
}

asio::awaitable<std::optional<core::AckVerdict>> AckWait::wait(std::chrono::milliseconds bound) {
    bool already = false;
    {
        std::lock_guard lock(state_->mu);
        already = state_->settled || state_->abandoned;
    }
    if (!already) {
        asio::steady_timer timer(co_await asio::this_coro::executor, bound);
        boost::system::error_code ec;
        auto token = asio::redirect_error(asio::use_awaitable, ec);
        // Armed inside the initiation, under the lock: a settle either came
        // before (and the wait ends at once) or finds the wait armed and
        // cancels it; it never meets a timer half set up.
        co_await asio::async_initiate<decltype(token), void(boost::system::error_code)>(
            [state = state_, &timer](auto handler) {
                std::lock_guard lock(state->mu);
                if (state->settled || state->abandoned) timer.expires_at(asio::steady_timer::time_point::min());
                state->timer = &timer;
                timer.async_wait(std::move(handler));
            },
            token);
        // The timer goes with this scope: no settle may reach it after.
        std::lock_guard lock(state_->mu);
        state_->timer = nullptr;
    }
    co_return receiver_.try_get();
}

std::function<void()> AckWait::abandoner() const {
    return [state = state_] { state->on_abandoned(); };
}

bool AckWait::caller_left() const {
    std::lock_guard lock(state_->mu);
    return state_->abandoned;
}

void AckWait::release_caller() {
    std::lock_guard lock(state_->mu);
    state_->released = true;
    state_->abandoned = false;
}

}  // namespace kelm::pipeline::executor
