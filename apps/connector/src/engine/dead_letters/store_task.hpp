// Dead-letter database work from a coroutine: the work runs through the
// trace store's hand-off (the pool for blocking work, counted in flight for
// the ordered shutdown) and the coroutine resumes on its own executor, so no
// thread of the runtime waits on SQLite.
#pragma once

#include <atomic>
#include <exception>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include <fmt/format.h>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "flow/store/dead_letter.hpp"
#include "flow/store/trace_store.hpp"

namespace kelm::pipeline::dead_letters {

// The work's result, or why the task gave none: the text of what it threw,
// or that the pool let it go without running it.
template <class T>
using StoreTaskValue = std::expected<T, std::string>;

namespace store_task_detail {

// Completes the waiting coroutine exactly once: with the work's result, with
// what it threw, or (when the pool drops the task unrun) with that.
template <class T, class Handler>
class Completion {
public:
    explicit Completion(Handler handler)
        : executor_(boost::asio::get_associated_executor(handler)),
          work_(boost::asio::make_work_guard(executor_)),
          handler_(std::move(handler)) {}
    Completion(const Completion&) = delete;
    Completion& operator=(const Completion&) = delete;
    ~Completion() { complete(std::unexpected(std::string("the task was dropped before it ran"))); }

    void run(const std::function<T()>& work) {
        try {
            complete(StoreTaskValue<T>(work()));
        } catch (const std::exception& e) {
            complete(std::unexpected(std::string(e.what())));
        } catch (...) {
            complete(std::unexpected(std::string("unknown failure")));
        }
    }

    void complete(StoreTaskValue<T> result) {
        std::optional<Handler> handler;
        {
            std::lock_guard lock(mu_);
            if (!handler_) return;
            handler.emplace(std::move(*handler_));
            handler_.reset();
        }
        // The runtime's work count goes with the handler and drops on the
        // runtime's own thread: once posted, this thread touches nothing of
        // the runtime, which may be gone as soon as the caller resumes.
        boost::asio::post(executor_, [handler = std::move(*handler), result = std::move(result),
                                      work = std::move(work_)]() mutable { std::move(handler)(std::move(result)); });
    }

private:
    using Executor = boost::asio::associated_executor_t<Handler>;
    using WorkGuard = decltype(boost::asio::make_work_guard(std::declval<const Executor&>()));
    const Executor executor_;
    WorkGuard work_;
    std::mutex mu_;
    std::optional<Handler> handler_;
};

}  // namespace store_task_detail

// A dead-letter operation whose task gave no result.
inline store::DeadLetterError storage_task_failed(const std::string& why) {
    return store::DeadLetterError::internal(fmt::format("storage task failed: {}", why));
}

// Runs `work` through `store`'s hand-off and answers its result, or the
// task's failure text.
template <class T>
boost::asio::awaitable<StoreTaskValue<T>> run_store_task(store::TraceStore& store, std::function<T()> work) {
    return boost::asio::async_initiate<decltype(boost::asio::use_awaitable), void(StoreTaskValue<T>)>(
        [&store](auto handler, std::function<T()> task) {
            using Done = store_task_detail::Completion<T, decltype(handler)>;
            auto done = std::make_shared<Done>(std::move(handler));
            try {
                store.hand_off([done, task = std::move(task)] { done->run(task); });
            } catch (const std::exception& e) {
                done->complete(std::unexpected(std::string(e.what())));
            }
        },
        boost::asio::use_awaitable, std::move(work));
}

}  // namespace kelm::pipeline::dead_letters
