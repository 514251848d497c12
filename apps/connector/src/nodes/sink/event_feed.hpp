// The live feed of business events: the `hub` sinks publish on it and
// `/api/ws/events` reads it. What it keeps for its slowest reader is bounded
// in bytes as well as in count, since an event's data comes from outside (a
// webhook body of megabytes) and 256 of those would be gigabytes.
#pragma once

#include <cstddef>
#include <memory>

#include <nlohmann/json.hpp>

#include "core/broadcast_channel.hpp"
#include "core/machine_record_weight.hpp"

namespace kelm::pipeline::nodes::sink {

using EventFeed = core::BroadcastChannel<nlohmann::json>;

inline constexpr std::size_t kEventFeedByteBudget = 32 * 1024 * 1024;

inline std::shared_ptr<EventFeed> make_event_feed() {
    return std::make_shared<EventFeed>(EventFeed::kDefaultCapacity, kEventFeedByteBudget, core::json_value_weight);
}

}  // namespace kelm::pipeline::nodes::sink
