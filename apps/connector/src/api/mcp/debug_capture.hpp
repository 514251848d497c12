// The debug samples a test record caused: the engine's debug stream watched
// on every node around the call, then what is already waiting read once.
#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "flow/debug/debug_watch.hpp"

namespace kelm::api::mcp {

// How long the record's later steps get to arrive after the call answered.
inline constexpr std::chrono::milliseconds kDebugSettle{200};
inline constexpr std::size_t kDebugCaptureMax = 100;

// Waits the settling time, then takes every sample already waiting without
// waiting for more: those whose `key` equals `route_key` (any key without
// one), at most `max`; what the subscription lost counts in `dropped`.
// {count, events, dropped}. The subscriber, and with it the watch, ends
// here, on every way out.
boost::asio::awaitable<nlohmann::json> drain_debug_samples(pipeline::debug::DebugSubscriber subscriber,
                                                           std::optional<std::string> route_key, std::size_t max);

}  // namespace kelm::api::mcp
