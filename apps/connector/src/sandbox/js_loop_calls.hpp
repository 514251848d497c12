// The pool calls still open on one event loop. A worker answers from its
// own thread, so it must never post to a loop that has gone: when the loop
// is destroyed (a shutdown whose drain ran out, a test's loop ending under
// a slow script), its open calls are answered first, and the loop waits for
// any answer that a worker is handing over at that moment.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>

#include <boost/asio/execution_context.hpp>

#include "sandbox/js_pool.hpp"

namespace kelm::sandbox {

// What a cancelled call answers; the caller has stopped listening by then.
inline constexpr std::string_view js_call_cancelled = "the script call was cancelled";

// What outlives the loop: the list of its open calls, held by every answer.
struct JsLoopCallList {
    std::mutex mutex;
    std::condition_variable emptied;
    bool ended = false;
    std::uint64_t last_ticket = 0;
    std::map<std::uint64_t, JsPendingCall> open;

    // A ticket for a new call, or none once the loop is ending.
    std::optional<std::uint64_t> enter();
    // Names the call a ticket stands for, unless it was answered already.
    void name(std::uint64_t ticket, JsPendingCall call);
    // Ends a ticket; the caller holds `mutex`.
    void leave_locked(std::uint64_t ticket);
};

class JsLoopCalls : public boost::asio::execution_context::service {
public:
    static inline boost::asio::execution_context::id id;

    explicit JsLoopCalls(boost::asio::execution_context& context);

    // The list of `context`, made on first use.
    static const std::shared_ptr<JsLoopCallList>& of(boost::asio::execution_context& context);

private:
    // Runs while the loop is being destroyed, before its queued handlers
    // are: answers every open call and waits for the answers in hand.
    void shutdown() override;

    std::shared_ptr<JsLoopCallList> list_ = std::make_shared<JsLoopCallList>();
};

}  // namespace kelm::sandbox
