// A bounded wait on a record's acknowledgement that suspends a coroutine
// instead of blocking its thread: the submitters on the service's io_context
// (ingest, webhooks, apps, replay) wait for the verdict this way, since
// `AckReceiver::wait_for` would stall every other task of that thread.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>

#include <boost/asio/awaitable.hpp>

#include "core/ack.hpp"

namespace kelm::pipeline::executor {

class AckWait {
public:
    // Watches `ack` (the part about to be handed to the engine) and answers
    // from `receiver`. Create it before the part leaves the caller.
    AckWait(const core::Ack& ack, core::AckReceiver receiver);

    // The verdict once every part has settled, or none when `bound` passed
    // first (the record is still in flight). Waits after the first serve a
    // watcher that takes over once the caller was answered: see
    // `release_caller`.
    boost::asio::awaitable<std::optional<core::AckVerdict>> wait(std::chrono::milliseconds bound);

    // Ends the wait now, or at once when it begins, as a passed bound would:
    // for a waiter whose caller went away. Safe from any thread.
    std::function<void()> abandoner() const;

    // Whether the caller went away (an ended wait then was its doing).
    bool caller_left() const;

    // From here the caller's going away no longer ends a wait, nor has its
    // earlier going away any hold on the next one.
    void release_caller();

private:
    struct State;
    std::shared_ptr<State> state_;
    core::AckReceiver receiver_;
};

}  // namespace kelm::pipeline::executor
