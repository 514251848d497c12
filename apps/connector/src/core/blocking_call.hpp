// Blocking work (SQLite, files) awaited from a coroutine: it runs on the
// blocking pool and the caller resumes on its own executor. A cancellation
// of the caller stays with the caller and never reaches the pool: the work
// cannot stop midway, and a cancellation handed on to the pool's threads
// could land after the caller had resumed and dropped what it points into.
// The caller sees the cancellation at its next suspension point.
// Calls that may hang (network, SQL) run on a BlockingPool with a deadline:
// the caller resumes at the deadline even when the work does not end. Or
// without one, when the caller bounds its own wait: its cancellation then
// resumes it at once, the work going on unobserved.
#pragma once

#include <atomic>
#include <chrono>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <type_traits>
#include <utility>
#include <variant>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

#include "core/blocking_pool.hpp"

namespace kelm::core {

namespace detail {

template <class R>
boost::asio::awaitable<R> call_blocking_erased(boost::asio::any_io_executor pool, std::move_only_function<R()> work) {
    namespace asio = boost::asio;
    using Value = std::conditional_t<std::is_void_v<R>, std::monostate, R>;
    using Work = std::move_only_function<R()>;
    [[maybe_unused]] auto value =
        co_await asio::async_initiate<const asio::use_awaitable_t<>, void(std::exception_ptr, std::optional<Value>)>(
            [](auto handler, asio::any_io_executor on, Work job) {
                // Counts as work of the caller's loop until the answer is back.
                auto home =
                    asio::prefer(asio::get_associated_executor(handler), asio::execution::outstanding_work.tracked);
                asio::post(on, [handler = std::move(handler), home = std::move(home), job = std::move(job)]() mutable {
                    std::exception_ptr thrown;
                    std::optional<Value> result;
                    try {
                        if constexpr (std::is_void_v<R>) {
                            job();
                            result.emplace();
                        } else {
                            result.emplace(job());
                        }
                    } catch (...) {
                        thrown = std::current_exception();
                    }
                    auto executor = std::move(home);
                    asio::post(executor, [handler = std::move(handler), thrown, result = std::move(result)]() mutable {
                        std::move(handler)(thrown, std::move(result));
                    });
                });
            },
            asio::use_awaitable, std::move(pool), std::move(work));
    if constexpr (!std::is_void_v<R>) co_return std::move(*value);
}

// Where work on a pool thread leaves its answer for a waiter with a
// deadline. The channel lives in the waiter's executor, so only the waiter
// creates and drops it; work whose waiter gave up finds it gone.
template <class R>
struct Mailbox {
    struct Answer {
        std::optional<R> value;
        std::exception_ptr thrown;
    };
    using Channel =
        boost::asio::experimental::concurrent_channel<void(boost::system::error_code, std::shared_ptr<Answer>)>;

    std::mutex mu;
    std::shared_ptr<Channel> channel;

    void deliver(std::shared_ptr<Answer> answer) {
        std::lock_guard lock(mu);
        if (channel) channel->try_send(boost::system::error_code{}, std::move(answer));
    }
    void close() {
        std::shared_ptr<Channel> gone;
        std::lock_guard lock(mu);
        gone = std::move(channel);
    }
};

// Hands `work` to `post` (which runs it somewhere else) with a mailbox on
// the waiter's `executor` for its answer; the job owns the mailbox and the
// work, nothing of the waiter.
template <class Post, class Work>
std::shared_ptr<Mailbox<std::invoke_result_t<Work&>>> post_to_mailbox_with(Post&& post,
                                                                            const boost::asio::any_io_executor& executor,
                                                                            Work work) {
    using Box = Mailbox<std::invoke_result_t<Work&>>;
    auto box = std::make_shared<Box>();
    box->channel = std::make_shared<typename Box::Channel>(executor, 1);
    post([box, work = std::move(work)]() mutable {
        auto answer = std::make_shared<typename Box::Answer>();
        try {
            answer->value.emplace(work());
        } catch (...) {
            answer->thrown = std::current_exception();
        }
        box->deliver(std::move(answer));
    });
    return box;
}

template <class Work>
std::shared_ptr<Mailbox<std::invoke_result_t<Work&>>> post_to_mailbox(BlockingPool& pool,
                                                                       const boost::asio::any_io_executor& executor,
                                                                       Work work) {
    return post_to_mailbox_with([&pool](auto job) { pool.post(std::move(job)); }, executor, std::move(work));
}

}  // namespace detail

// Runs `work()` on `pool` and hands back its result, or rethrows what it threw.
// Inside a `try`, pass a named local rather than a lambda written in the
// call: GCC 12 gives such a temporary a garbage capture there.
template <class Work>
boost::asio::awaitable<std::invoke_result_t<Work&>> call_blocking(boost::asio::any_io_executor pool, Work work) {
    using R = std::invoke_result_t<Work&>;
    return detail::call_blocking_erased<R>(std::move(pool), std::move_only_function<R()>(std::move(work)));
}

// Runs `work()` on `pool` and waits for its result until `deadline`: none
// when the deadline comes first. The work cannot be stopped; it finishes on
// the pool and its result is dropped. What it threw is rethrown here.
template <class Work>
boost::asio::awaitable<std::optional<std::invoke_result_t<Work&>>> call_blocking(
    BlockingPool& pool, std::chrono::steady_clock::time_point deadline, Work work) {
    namespace asio = boost::asio;
    const auto executor = co_await asio::this_coro::executor;
    auto box = detail::post_to_mailbox(pool, executor, std::move(work));
    asio::steady_timer timer(executor, deadline);
    using namespace asio::experimental::awaitable_operators;
    auto first = co_await (box->channel->async_receive(asio::use_awaitable) || timer.async_wait(asio::use_awaitable));
    box->close();
    if (first.index() == 1) co_return std::nullopt;
    auto answer = std::move(std::get<0>(first));
    if (answer->thrown) std::rethrow_exception(answer->thrown);
    co_return std::move(answer->value);
}

// Runs `work()` on `pool` and waits for its result for as long as the caller
// waits: a cancellation of the caller (a time limit of its own raced with
// `||`) ends the wait at once with operation_aborted, while the work, which
// cannot be stopped, finishes on the pool and its result is dropped. What it
// threw is rethrown here. `work` must return a value.
template <class Work>
boost::asio::awaitable<std::invoke_result_t<Work&>> call_blocking_cancellable(BlockingPool& pool, Work work) {
    namespace asio = boost::asio;
    const auto executor = co_await asio::this_coro::executor;
    auto box = detail::post_to_mailbox(pool, executor, std::move(work));
    auto [ec, answer] = co_await box->channel->async_receive(asio::as_tuple(asio::use_awaitable));
    box->close();
    if (ec) throw boost::system::system_error(asio::error::operation_aborted);
    if (answer->thrown) std::rethrow_exception(answer->thrown);
    co_return std::move(*answer->value);
}

namespace detail {

// Where work handed on by call_blocking_unless_started stands: a waiter may
// give up on it only while it is queued.
enum StartState : int { kQueued, kStarted, kAbandoned };

// Ends the wait at `deadline` for work that has not started, so that it
// never starts; work already under way is waited for.
inline boost::asio::awaitable<void> abandon_if_unstarted(std::shared_ptr<std::atomic<int>> state,
                                                         std::chrono::steady_clock::time_point deadline) {
    namespace asio = boost::asio;
    asio::steady_timer timer(co_await asio::this_coro::executor, deadline);
    boost::system::error_code cancelled;
    co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, cancelled));
    int expected = kQueued;
    // The whole wait cancelled from outside gives the work up as well.
    if (state->compare_exchange_strong(expected, kAbandoned) || cancelled) co_return;
    timer.expires_at(std::chrono::steady_clock::time_point::max());
    co_await timer.async_wait(asio::use_awaitable);
}

}  // namespace detail

// Runs `work()` on `pool` unless it is still queued at `deadline`: it then
// never runs, and none is returned. For actions that cannot be taken back
// (a mail, a POST) on a pool other calls share: a wait that gave up on
// queued work lets a retry make the action again, so work that has started
// is waited for until it ends (its own time-out must bound it). A
// cancellation of the caller ends the wait at once, giving up queued work
// the same way. What `work` threw is rethrown here.
template <class Work>
boost::asio::awaitable<std::optional<std::invoke_result_t<Work&>>> call_blocking_unless_started(
    BlockingPool& pool, std::chrono::steady_clock::time_point deadline, Work work) {
    namespace asio = boost::asio;
    using R = std::invoke_result_t<Work&>;
    auto state = std::make_shared<std::atomic<int>>(detail::kQueued);
    auto guarded = [state, work = std::move(work)]() mutable -> std::optional<R> {
        int expected = detail::kQueued;
        // Given up already: nobody waits, and nothing is done.
        if (!state->compare_exchange_strong(expected, detail::kStarted)) return std::nullopt;
        return work();
    };
    using namespace asio::experimental::awaitable_operators;
    auto done =
        co_await (call_blocking_cancellable(pool, std::move(guarded)) || detail::abandon_if_unstarted(state, deadline));
    if (done.index() == 1) co_return std::nullopt;
    co_return std::move(std::get<0>(done));
}

}  // namespace kelm::core
