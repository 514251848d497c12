// A pool call as an asynchronous operation of the event loop: the job goes
// to the worker and the caller's task resumes on its own executor when the
// worker (or the time-out) answers. Script code never runs on a thread of
// the event loop, and no thread of it blocks for the answer.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/cancellation_type.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>

#include "sandbox/js_pool.hpp"

namespace kelm::sandbox {

// What a cancelled call answers; the caller has stopped listening by then.
inline constexpr std::string_view js_call_cancelled = "the script call was cancelled";

// Completes with the `JsReply` of `JsWorkerPool::call_async`. A cancellation
// through the handler's slot answers at once and keeps a worker that has not
// started the job from running it.
template <class CompletionToken>
auto async_call(const JsWorkerPool& pool, std::string_view machine_id, std::string record_json, std::string ctx_json,
                CompletionToken&& token) {
    namespace asio = boost::asio;
    return asio::async_initiate<CompletionToken, void(JsReply)>(
        [&pool](auto handler, std::string_view id, std::string record, std::string ctx) {
            auto slot = asio::get_associated_cancellation_slot(handler);
            // Counts as work of the caller's loop until the answer is posted
            // back, so the loop does not end under a pending call.
            auto tracked =
                asio::prefer(asio::get_associated_executor(handler), asio::execution::outstanding_work.tracked);
            auto pending = std::make_shared<JsPendingCall>();
            if (slot.is_connected())
                slot.assign([pending](asio::cancellation_type) { pending->abandon(std::string(js_call_cancelled)); });
            *pending = pool.call_async(id, std::move(record), std::move(ctx),
                                       [h = std::move(handler), tracked = std::move(tracked)](JsReply reply) mutable {
                                           // The only copy of the executor on this thread: it ends
                                           // here, releasing the loop's work last, so nothing of the
                                           // loop is touched after the loop may have gone.
                                           auto executor = std::move(tracked);
                                           asio::post(executor, [h = std::move(h), reply = std::move(reply)]() mutable {
                                               if (auto s = asio::get_associated_cancellation_slot(h); s.is_connected())
                                                   s.clear();
                                               std::move(h)(std::move(reply));
                                           });
                                       });
        },
        token, machine_id, std::move(record_json), std::move(ctx_json));
}

}  // namespace kelm::sandbox
