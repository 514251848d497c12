// What one session of a connection holds: its subscriptions with their
// monitored items, the Publish requests waiting for an answer and the
// browse continuation points. Internal to the server's sources.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "opcua/server.hpp"
#include "opcua/subscription_services.hpp"
#include "server/server_messages.hpp"

namespace kelm::opcua {

using Clock = std::chrono::steady_clock;

struct MonitoredItem {
    std::uint32_t id = 0;
    std::uint32_t client_handle = 0;
    ReadValueId item;
    std::int32_t mode = 2;  // 0 disabled, 1 sampling, 2 reporting
    TimestampsToReturn timestamps = TimestampsToReturn::both;
    double sampling_ms = 0;
    std::uint32_t queue_size = 1;
    bool discard_oldest = true;
    DataChangeFilter filter;  // what counts as a change to report
    // The last sample that passed the filter; the next one is compared with it.
    std::optional<DataValue> last;
    Clock::time_point next_sample{};
};

struct Subscription {
    std::uint32_t id = 0;
    double interval_ms = 0;
    std::uint32_t lifetime_count = 0;
    std::uint32_t keep_alive_count = 0;
    std::uint32_t max_notifications = 0;
    bool enabled = true;
    std::map<std::uint32_t, MonitoredItem> items;
    // Notifications waiting for a Publish, each known by its item's id: a
    // client handle may be changed, or taken again by a new item.
    struct Queued {
        std::uint32_t item_id = 0;
        std::uint32_t client_handle = 0;
        DataValue value;
    };
    std::deque<Queued> queue;
    std::uint32_t next_sequence = 1;
    Clock::time_point next_publish{};
    std::uint32_t idle_intervals = 0;     // since the last message, for keep-alives
    std::uint32_t starved_intervals = 0;  // without a Publish to answer, for the lifetime
    bool first_message = true;
    // Sent messages not yet acknowledged, for Republish, by sequence number.
    struct Kept {
        std::vector<std::uint8_t> message;  // the encoded NotificationMessage
        std::size_t notifications = 0;
    };
    std::map<std::uint32_t, Kept> sent;
};

struct PendingPublish {
    std::uint32_t request_id = 0;
    std::uint32_t request_handle = 0;
    Clock::time_point expires{};
    std::vector<StatusCode> ack_results;
};

// Where a browse stopped: the node's references only ever grow at their end,
// so the rest is found again from the index of the first one not yet looked
// at, and a point costs its description rather than the references left.
struct ContinuationPoint {
    server_msg::BrowseDescription description;
    std::size_t next_reference = 0;
    std::uint32_t max = 0;
    // The Browse or BrowseNext request of the session that made it.
    std::uint64_t request = 0;
};

struct Session {
    NodeId session_id;
    NodeId token;
    std::string name;
    bool activated = false;
    std::vector<std::uint8_t> nonce;
    std::vector<std::uint8_t> client_certificate;
    double timeout_ms = 60000;
    Clock::time_point last_used{};
    Clock::time_point created{};
    std::map<std::uint32_t, Subscription> subscriptions;
    std::deque<PendingPublish> publishes;
    std::uint32_t monitored_items = 0;
    std::map<std::vector<std::uint8_t>, ContinuationPoint> continuation_points;
    // Counts the session's Browse and BrowseNext requests.
    std::uint64_t browse_requests = 0;
};

// An encoded answer waiting to be sent, with the request it answers.
struct Outgoing {
    std::uint32_t request_id;
    std::vector<std::uint8_t> message;
};
using Outbox = std::deque<Outgoing>;

}  // namespace kelm::opcua
