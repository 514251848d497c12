// What an OPC UA subscription shares between the session's event loop,
// which hands it every publish answer, and the adapter's poll, which takes
// the records built from it: the newest value of every node, the queued
// records (at most 1000), and the two facts the watchdog judges a
// subscription by: why the server ended it and when it last heard from it.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <opcua/subscription_services.hpp>

#include "core/instant.hpp"
#include "core/machine_record.hpp"
#include "sources/opcua/opcua_record.hpp"
#include "sources/opcua/opcua_settings.hpp"

namespace kelm::sources::opcua {

using SteadyTime = std::chrono::steady_clock::time_point;
using SteadyClock = std::function<SteadyTime()>;

inline constexpr std::size_t kMaxQueuedSubscriptionRecords = 1000;
// And by bytes: each record is a snapshot of every node's latest value, so
// one publish answer repeating a node beside a long text would otherwise
// queue a thousand copies of that text.
inline constexpr std::size_t kMaxQueuedSubscriptionBytes = std::size_t{32} << 20;

struct SubscriptionBuffer {
    mutable std::mutex mutex;
    std::vector<NodeValue> latest_values;
    std::deque<core::CanonicalMachineData> queued_records;
    // What `queued_records` weigh (`core::machine_record_weight`).
    std::size_t queued_bytes = 0;
    std::uint64_t dropped_total = 0;
    std::uint64_t data_points = 0;
    std::optional<std::string> last_error;
    // Set when the server reports that it ended the subscription.
    std::optional<std::string> end_reason;
    // The last publish answer of any kind, on the adapter's monotonic clock.
    SteadyTime last_activity{};
    std::optional<core::Instant> last_change;
};

// Why the subscription counts as lost, or none: the stored end reason
// (however recent the last publish), else "no publish response for {}s"
// once more than `limit` has passed since the last publish answer. The
// clock is read under the buffer's lock.
std::optional<std::string> subscription_watchdog(const SubscriptionBuffer& buffer, std::chrono::nanoseconds limit,
                                                 const SteadyClock& clock);

// Before a subscription is created: every node Missing, nothing queued, no
// end reason or error, the silence counted from `now`.
void reset_subscription_buffer(SubscriptionBuffer& buffer, std::size_t nodes, SteadyTime now);

// One publish answer: data changes merged in message order, a node reported
// twice ending the round so far as a record; the first Bad status change
// becomes the end reason.
void on_subscription_notification(SubscriptionBuffer& buffer, const OpcuaEndpoint& endpoint,
                                  const ::kelm::opcua::NotificationMessage& message, SteadyTime now);

// Builds one record from the newest values and queues it (the buffer's
// lock held by the caller).
void push_snapshot_record(SubscriptionBuffer& buffer, const OpcuaEndpoint& endpoint);

struct DrainedRecords {
    std::vector<core::CanonicalMachineData> records;
    std::optional<std::string> last_error;
    std::uint64_t data_points = 0;
    std::optional<core::Instant> last_change;
};
DrainedRecords drain_subscription_records(SubscriptionBuffer& buffer);

// "{}/{} node(s) unreadable for {}: {}" when a record left nodes out, else none.
std::optional<std::string> unreadable_text(const OpcuaEndpoint& endpoint, const OpcuaBuild& built,
                                           const std::string& first_read_error);

}  // namespace kelm::sources::opcua
