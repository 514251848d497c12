// A pool call as an asynchronous operation of the event loop: the job goes
// to the worker and the caller's task resumes on its own executor when the
// worker (or the time-out) answers. Script code never runs on a thread of
// the event loop, and no thread of it blocks for the answer.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/cancellation_type.hpp>
#include <boost/asio/execution/context.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/query.hpp>

#include "sandbox/js_loop_calls.hpp"
#include "sandbox/js_pool.hpp"

namespace kelm::sandbox {

namespace detail {

// Hands a worker's answer to the caller's loop. The caller's handler and
// the loop's work count go under the lock of the loop's call list, so a
// loop being destroyed waits for them; dropped unanswered, they go the
// same way.
template <class Handler, class Executor>
class JsLoopAnswer {
public:
    JsLoopAnswer(std::shared_ptr<JsLoopCallList> list, std::uint64_t ticket, Handler handler, Executor executor)
        : list_(std::move(list)), ticket_(ticket), handler_(std::move(handler)), executor_(std::move(executor)) {}
    JsLoopAnswer(JsLoopAnswer&& other) noexcept
        : list_(std::move(other.list_)),
          ticket_(other.ticket_),
          handler_(std::move(other.handler_)),
          executor_(std::move(other.executor_)) {}
    JsLoopAnswer& operator=(JsLoopAnswer&&) = delete;
    ~JsLoopAnswer() {
        if (!list_) return;
        std::lock_guard lock(list_->mutex);
        release_locked(*list_);
    }

    void operator()(JsReply reply) {
        // Ours until the lock is let go: the loop may have dropped its own.
        const auto list = std::move(list_);
        std::lock_guard lock(list->mutex);
        boost::asio::post(*executor_, [h = std::move(*handler_), reply = std::move(reply)]() mutable {
            if (auto s = boost::asio::get_associated_cancellation_slot(h); s.is_connected()) s.clear();
            std::move(h)(std::move(reply));
        });
        release_locked(*list);
    }

private:
    // The handler, then the loop's work count, while the loop is still
    // there; then the ticket, which lets a loop being destroyed go on.
    void release_locked(JsLoopCallList& list) {
        handler_.reset();
        executor_.reset();
        list.leave_locked(ticket_);
    }

    std::shared_ptr<JsLoopCallList> list_;
    std::uint64_t ticket_;
    std::optional<Handler> handler_;
    std::optional<Executor> executor_;
};

}  // namespace detail

// Completes with the `JsReply` of `JsWorkerPool::call_async`. A cancellation
// through the handler's slot answers at once and keeps a worker that has not
// started the job from running it.
template <class CompletionToken>
auto async_call(const JsWorkerPool& pool, std::string_view machine_id, JsRecord record, std::string ctx_json,
                CompletionToken&& token) {
    namespace asio = boost::asio;
    return asio::async_initiate<CompletionToken, void(JsReply)>(
        [&pool](auto handler, std::string_view id, JsRecord record, std::string ctx) {
            auto slot = asio::get_associated_cancellation_slot(handler);
            // Counts as work of the caller's loop until the answer is posted
            // back, so the loop does not end under a pending call.
            auto tracked =
                asio::prefer(asio::get_associated_executor(handler), asio::execution::outstanding_work.tracked);
            const auto& list = JsLoopCalls::of(asio::query(tracked, asio::execution::context));
            const auto ticket = list->enter();
            if (!ticket) {
                // The loop is being destroyed: nothing may wait on it.
                asio::post(tracked, [h = std::move(handler)]() mutable {
                    std::move(h)(JsReply{ScriptFailure{std::string(js_call_cancelled)}});
                });
                return;
            }
            auto pending = std::make_shared<JsPendingCall>();
            if (slot.is_connected())
                slot.assign([pending](asio::cancellation_type) { pending->abandon(std::string(js_call_cancelled)); });
            *pending = pool.call_async(
                id, std::move(record), std::move(ctx),
                detail::JsLoopAnswer<decltype(handler), decltype(tracked)>(list, *ticket, std::move(handler),
                                                                            std::move(tracked)));
            list->name(*ticket, *pending);
        },
        token, machine_id, std::move(record), std::move(ctx_json));
}

}  // namespace kelm::sandbox
