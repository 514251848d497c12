// The store of an MQTT source: messages its link task takes from the broker,
// kept per subscription and concrete topic until the next poll turns them
// into records, with an offline record for every topic silent for a minute.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "bus/bus_settings.hpp"
#include "bus/mqtt_status.hpp"
#include "core/instant.hpp"
#include "core/machine_record.hpp"
#include "sources/payload_decode.hpp"
#include "sources/source_adapter.hpp"

namespace kelm::sources::mqtt {

using SteadyTime = std::chrono::steady_clock::time_point;

// MQTT filter matching: "+" takes one level, "#" the rest (its parent level
// included: "a/#" matches "a").
bool topic_matches(std::string_view filter, std::string_view topic);
// One of the filter's levels is exactly "+" or "#".
bool filter_has_wildcard(std::string_view filter);

using sources::decode_payload;
using sources::DecodedPayload;

struct QueuedMessage {
    std::optional<std::string> error;
    nlohmann::json value;
    core::Instant received_at;
    // What the decoded value holds (`core::json_value_weight`).
    std::size_t weight = 0;
};

struct TopicSlot {
    std::string machine_id;
    std::string topic;
    std::vector<QueuedMessage> queue;
    SteadyTime created_at;
    std::optional<SteadyTime> last_seen;
    std::optional<SteadyTime> last_offline;
    // By hash: the last payload the topic gave.
    std::optional<std::size_t> last_payload;
    // What `queue` holds (the sum of its messages' weights).
    std::size_t queued_bytes = 0;
};

struct SubscriptionStats {
    std::optional<std::string> last_read;
    std::optional<std::string> last_error;
    std::uint64_t data_points = 0;
};

inline constexpr std::size_t kMaxTopicsPerSubscription = 1024;
inline constexpr std::size_t kStreamQueueBound = 1024;
// What the queued messages of one ingest may hold together, decoded: a
// payload of 10 KiB can decode to some thirty times its size, and the
// counts above allow a million of them while the flow is full.
inline constexpr std::size_t kQueuedBytesBound = std::size_t{64} << 20;
inline constexpr auto kOfflineAfter = std::chrono::seconds(60);

// Shared by the adapter, its link task and its poll.
class MqttIngest {
public:
    // Every subscription starts with one slot keyed by its own filter.
    MqttIngest(std::vector<bus::MqttSubscription> subscriptions, SteadyTime now,
               std::size_t queued_bytes_bound = kQueuedBytesBound);

    const std::vector<bus::MqttSubscription>& subscriptions() const { return subscriptions_; }
    // Each distinct filter once, in configuration order.
    std::vector<std::string> filters() const;

    // Stores one message for every subscription whose filter matches the
    // topic; logs what it had to drop. A retained copy repeating the last
    // value its topic gave is no new reading: the broker sends it again on
    // every subscription, so after every reconnection.
    void store(std::string_view topic, std::string_view payload, SteadyTime now, core::Instant received_at,
               bool retained = false);

    // The records that are due: each slot's messages oldest first, slots by
    // (subscription, topic); an offline record for a slot silent for 60 s.
    Records poll(SteadyTime now, core::Instant wall_now);

    AdapterDescriptor descriptor(std::string_view adapter_name) const;
    std::vector<DeviceDescriptor> device_descriptors(SteadyTime now) const;

    // Messages dropped (a stream queue overflow, a topic beyond the limit, a
    // packet above the size limit), counted and thinned in the log.
    void count_drop(std::string_view reason);
    std::uint64_t dropped() const { return dropped_.load(); }

    const std::shared_ptr<bus::MqttStatus>& status() const { return status_; }

private:
    std::vector<bus::MqttSubscription> subscriptions_;
    std::vector<bool> wildcard_;
    std::shared_ptr<bus::MqttStatus> status_ = std::make_shared<bus::MqttStatus>();
    mutable std::mutex mutex_;
    std::vector<SubscriptionStats> stats_;
    std::optional<std::string> last_read_;
    std::map<std::pair<std::size_t, std::string>, TopicSlot> slots_;
    std::size_t queued_bytes_bound_;
    std::size_t queued_bytes_ = 0;
    std::uint64_t data_points_ = 0;
    std::atomic<std::uint64_t> dropped_{0};
};

// The data record of one queued message (source "mqtt").
core::CanonicalMachineData mqtt_record(const TopicSlot& slot, const bus::MqttSubscription& subscription, bool wildcard,
                                       const QueuedMessage& message);

}  // namespace kelm::sources::mqtt
