#include "engine/executor/ack_wait.hpp"

#include <atomic>
#include <mutex>

#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace kelm::pipeline::executor {

namespace asio = boost::asio;

// The settle hook may run on any thread, before or after the wait starts; it
// only ever touches the timer on the waiter's own executor.
struct AckWait::State {
    std::mutex mu;
    bool settled = false;
    std::optional<asio::any_io_executor> executor;
    asio::steady_timer* timer = nullptr;

    // Called with the last part's settle; wakes a waiter if one is waiting.
    static void on_settled(const std::shared_ptr<State>& state) {
        std::lock_guard lock(state->mu);
        state->settled = true;
        if (state->executor) asio::post(*state->executor, [state] { state->wake(); });
    }

    // Ends the wait of a waiter still waiting, or about to wait: moving the
    // expiry into the past cancels a pending wait and makes one not yet
    // started complete at once. The waiter clears `timer` under the lock
    // before its timer goes away.
    void wake() {
        std::lock_guard lock(mu);
        if (timer) timer->expires_at(std::chrono::steady_clock::time_point::min());
    }
};

AckWait::AckWait(const core::Ack& ack, core::AckReceiver receiver)
    : state_(std::make_shared<State>()), receiver_(std::move(receiver)) {
    ack.on_settle([state = state_](core::AckOutcome) { State::on_settled(state); });
}

asio::awaitable<std::optional<core::AckVerdict>> AckWait::wait(std::chrono::milliseconds bound) {
    auto executor = co_await asio::this_coro::executor;
    asio::steady_timer timer(executor, bound);
    bool already = false;
    {
        std::lock_guard lock(state_->mu);
        already = state_->settled;
        state_->executor = executor;
        state_->timer = &timer;
    }
    if (!already) {
        boost::system::error_code ec;
        co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    }
    {
        // The timer is gone after this frame: no cancel may reach it.
        std::lock_guard lock(state_->mu);
        state_->timer = nullptr;
    }
    co_return receiver_.try_get();
}

}  // namespace kelm::pipeline::executor
