/*
 * Supplies waiting and cancelling for code that runs as coroutines. A clock sleeps on the executor
 * of the coroutine that awaits it, a handle starts detached work and can cancel it later, and a
 * loop calls a callback once at the start and then once for each burst of notifications.
 */
#include "pipeline/schedule/runner_clock.hpp"

#include <variant>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace kelm::pipeline::schedule {

namespace asio = boost::asio;

namespace {

class SystemRunnerClock final : public RunnerClock {
public:
    std::chrono::system_clock::time_point now() const override { return std::chrono::system_clock::now(); }
    asio::awaitable<void> sleep(std::chrono::milliseconds duration) override {
        asio::steady_timer timer(co_await asio::this_coro::executor, duration);
        co_await timer.async_wait(asio::use_awaitable);
    }
};

// The notification channel has no asynchronous wait; a runner looks at it
// this often, which is quick enough for a deploy and costs nothing measurable.
constexpr std::chrono::milliseconds kNotificationPoll{200};

}  // namespace

std::shared_ptr<RunnerClock> system_runner_clock() {
    static const auto clock = std::make_shared<SystemRunnerClock>();
    return clock;
}

LoopHandle LoopHandle::spawn(const asio::any_io_executor& executor, asio::awaitable<void> work) {
    LoopHandle handle;
    handle.signal_ = std::make_shared<asio::cancellation_signal>();
    asio::co_spawn(executor, std::move(work), asio::bind_cancellation_slot(handle.signal_->slot(), asio::detached));
    return handle;
}

void LoopHandle::abort() {
    // co_spawn lets only terminal cancellation through by default, so a weaker type would be
    // ignored. A handle without a signal does nothing.
    if (signal_) signal_->emit(asio::cancellation_type::terminal);
}

asio::awaitable<void> follow_deploys(core::BroadcastChannel<std::uint64_t>& notifications,
                                     const std::function<void()>& sync) {
    // Subscribing before the first sync keeps a deploy announced during that sync waiting in the
    // receiver instead of being missed.
    auto receiver = notifications.subscribe();
    sync();
    asio::steady_timer timer(co_await asio::this_coro::executor);
    while (true) {
        auto received = receiver.try_recv();
        if (std::holds_alternative<core::Closed>(received)) co_return;
        if (std::holds_alternative<core::Empty>(received)) {
            timer.expires_after(kNotificationPoll);
            co_await timer.async_wait(asio::use_awaitable);
            continue;
        }
        // A deploy or a lag report: several at once need one synchronisation only.
        while (true) {
            auto more = receiver.try_recv();
            // Closed here still leads to the sync below, for what was already taken; the outer
            // loop then returns.
            if (std::holds_alternative<core::Closed>(more)) break;
            if (std::holds_alternative<core::Empty>(more)) break;
        }
        sync();
    }
}

}  // namespace kelm::pipeline::schedule
