/*
 * Tracks the calls open on one event loop, so that the loop's end can answer them. A call takes a
 * ticket, is named under it and gives it up once answered; shutdown refuses new tickets, abandons
 * the open calls and waits until the list is empty.
 */
#include "sandbox/js_loop_calls.hpp"

#include <string>
#include <utility>
#include <vector>

namespace kelm::sandbox {

std::optional<std::uint64_t> JsLoopCallList::enter() {
    std::lock_guard lock(mutex);
    if (ended) return std::nullopt;
    const auto ticket = ++last_ticket;
    open.emplace(ticket, JsPendingCall{});
    return ticket;
}

void JsLoopCallList::name(std::uint64_t ticket, JsPendingCall call) {
    std::lock_guard lock(mutex);
    // An answer can come before the name; putting its ticket back would leave shutdown waiting
    // forever.
    if (const auto it = open.find(ticket); it != open.end()) it->second = std::move(call);
}

void JsLoopCallList::leave_locked(std::uint64_t ticket) {
    if (open.erase(ticket) && open.empty()) emptied.notify_all();
}

JsLoopCalls::JsLoopCalls(boost::asio::execution_context& context) : service(context) {}

const std::shared_ptr<JsLoopCallList>& JsLoopCalls::of(boost::asio::execution_context& context) {
    return boost::asio::use_service<JsLoopCalls>(context).list_;
}

void JsLoopCalls::shutdown() {
    std::vector<JsPendingCall> calls;
    {
        // Copied out, since ending a ticket needs this mutex again.
        std::lock_guard lock(list_->mutex);
        list_->ended = true;
        for (const auto& [ticket, call] : list_->open) calls.push_back(call);
    }
    // Each answer is posted to the loop, whose queue is destroyed next with
    // the coroutine that waited for it.
    for (const auto& call : calls) call.abandon(std::string(js_call_cancelled));
    std::unique_lock lock(list_->mutex);
    list_->emptied.wait(lock, [&] { return list_->open.empty(); });
}

}  // namespace kelm::sandbox
