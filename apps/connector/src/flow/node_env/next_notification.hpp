// Waiting for the engine's deploy notifications from a coroutine: the
// channel's wake-up is turned into the expiry of a timer on the caller's
// executor, so the task never blocks a runtime thread.
#pragma once

#include <cstdint>

#include <boost/asio/awaitable.hpp>

#include "core/broadcast_channel.hpp"

namespace kelm::pipeline::node_env {

// The next read of `receiver` that is not Empty. Call it on a strand: the
// wake-up is posted to the caller's executor.
boost::asio::awaitable<core::Received<std::uint64_t>> next_notification(
    core::BroadcastReceiver<std::uint64_t>& receiver);

}  // namespace kelm::pipeline::node_env
