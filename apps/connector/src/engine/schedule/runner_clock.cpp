#include "engine/schedule/runner_clock.hpp"

#include <algorithm>

#include <exception>
#include <variant>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "flow/node_env/next_notification.hpp"

namespace kelm::pipeline::schedule {

namespace asio = boost::asio;
using node_env::next_notification;

namespace {

class SystemRunnerClock final : public RunnerClock {
public:
    std::chrono::system_clock::time_point now() const override { return std::chrono::system_clock::now(); }
    asio::awaitable<void> sleep(std::chrono::milliseconds duration) override {
        asio::steady_timer timer(co_await asio::this_coro::executor, duration);
        co_await timer.async_wait(asio::use_awaitable);
    }
};

}  // namespace

asio::awaitable<void> sleep_until(
    RunnerClock& clock, std::chrono::system_clock::time_point target,
    const std::function<std::chrono::system_clock::time_point(std::chrono::system_clock::time_point)>& sooner) {
    using std::chrono::milliseconds;
    while (true) {
        const auto now = clock.now();
        if (sooner) target = std::min(target, sooner(now));
        const auto delta = std::chrono::ceil<milliseconds>(target - now);
        if (delta <= milliseconds(0)) co_return;
        co_await clock.sleep(std::min<milliseconds>(delta, kWallClockStep));
    }
}

std::shared_ptr<RunnerClock> system_runner_clock() {
    static const auto clock = std::make_shared<SystemRunnerClock>();
    return clock;
}

LoopHandle LoopHandle::spawn(const asio::any_io_executor& executor, asio::awaitable<void> work) {
    LoopHandle handle;
    handle.signal_ = std::make_shared<asio::cancellation_signal>();
    handle.executor_ = executor;
    // The task's pending operations and its unwinding reach into the signal
    // through the slot, so it must outlive the task, not merely its handle
    // (the runner drops a handle right after aborting). The completion
    // handler owns it and lets it go only after the finished task has left
    // the strand.
    asio::co_spawn(executor, std::move(work),
                   asio::bind_cancellation_slot(handle.signal_->slot(),
                                                [signal = handle.signal_, executor](std::exception_ptr) mutable {
                                                    asio::post(executor, [signal = std::move(signal)] {});
                                                }));
    return handle;
}

void LoopHandle::abort() {
    // Inline when called on the task's strand, as the runners do.
    if (signal_) asio::dispatch(executor_, [signal = signal_] { signal->emit(asio::cancellation_type::terminal); });
}

asio::awaitable<void> follow_deploys(core::BroadcastChannel<std::uint64_t>& notifications,
                                     const std::function<void()>& sync) {
    auto receiver = notifications.subscribe();
    sync();
    while (true) {
        auto received = co_await next_notification(receiver);
        if (std::holds_alternative<core::Closed>(received)) co_return;
        // A deploy or a lag report: several at once need one synchronisation only.
        while (true) {
            auto more = receiver.try_recv();
            if (std::holds_alternative<core::Closed>(more)) break;
            if (std::holds_alternative<core::Empty>(more)) break;
        }
        sync();
    }
}

}  // namespace kelm::pipeline::schedule
