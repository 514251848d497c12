/*
 * Runs long-lived coroutines as one group on a strand and ends them together. Starting a task
 * counts it, then spawns it on the strand with its own cancellation signal; its completion lowers
 * the count and wakes the waiter. Stopping detaches the group, emits each signal on the strand and
 * waits for the count to reach zero.
 */
#include "assurance/engine/engine_tasks.hpp"

#include <exception>
#include <future>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>

namespace kelm::assurance {

namespace asio = boost::asio;

void EngineTasks::start(const asio::any_io_executor& runtime, asio::awaitable<void> task) {
    std::shared_ptr<Group> group;
    {
        std::lock_guard lock(mu_);
        if (!group_) group_ = std::make_shared<Group>(asio::make_strand(runtime));
        group = group_;
    }
    {
        std::lock_guard lock(group->mu);
        // Counted before the post, so a stop that comes before the spawn still waits for this
        // task.
        ++group->running;
    }
    // The signal is created and bound on the strand, where `stop` emits.
    asio::post(group->strand, [group, task = std::move(task)]() mutable {
        auto& signal = group->signals.emplace_back();
        asio::co_spawn(group->strand, std::move(task),
                       asio::bind_cancellation_slot(signal.slot(), [group](const std::exception_ptr&) {
                           std::lock_guard lock(group->mu);
                           --group->running;
                           group->ended.notify_all();
                       }));
    });
}

void EngineTasks::stop() {
    std::shared_ptr<Group> group;
    {
        std::lock_guard lock(mu_);
        // Taking the group out lets a later start build a fresh one.
        group = std::move(group_);
    }
    if (!group) return;
    std::promise<void> emitted;
    asio::post(group->strand, [group, &emitted] {
        for (auto& signal : group->signals) signal.emit(asio::cancellation_type::terminal);
        emitted.set_value();
    });
    // The posted handler refers to this local promise, so the wait also keeps it alive.
    emitted.get_future().wait();
    std::unique_lock lock(group->mu);
    group->ended.wait(lock, [&] { return group->running == 0; });
}

std::size_t EngineTasks::running() const {
    std::lock_guard lock(mu_);
    if (!group_) return 0;
    std::lock_guard inner(group_->mu);
    return group_->running;
}

}  // namespace kelm::assurance
