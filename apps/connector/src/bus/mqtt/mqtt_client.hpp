// One MQTT 3.1.1 client on libmosquitto, driven by its own link thread for
// its whole life: it connects in the background, keeps the shared link
// status, waits with a growing back-off between failed attempts, subscribes
// on every connection acknowledgement and sends queued publishes at QoS 1.
// The MQTT sink and each MQTT source own one.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "bus/bus_settings.hpp"
#include "bus/mqtt_status.hpp"
#include "core/ack.hpp"
#include "core/error.hpp"

namespace kelm::bus {

// Bytes of a QoS 1 PUBLISH packet carrying `payload` on `topic`.
std::size_t mqtt_publish_packet_size(std::size_t topic_bytes, std::size_t payload_bytes);

// A refusal of a publish that no later attempt can change (the packet is
// above the limit), as opposed to a full or closed queue.
struct MqttPublishRefused {
    std::string message;
    bool permanent = false;
};

struct MqttClientSetup {
    MqttClientOptions options;
    // Names the client in log lines: "sink", or a source id in quotes.
    std::string label;
    // Publish requests waiting for the link; a full queue refuses at once.
    std::size_t queue_capacity = 1024;
    // Subscribed at QoS 1 on every connection acknowledgement.
    std::vector<std::string> filters;
    // Each received message (on the link thread); `retained` for a broker's
    // stored copy sent on subscribing, not a message published now.
    std::function<void(std::string_view topic, std::string_view payload, bool retained)> on_message;
    // A received message above the packet limit, dropped (on the link thread).
    std::function<void(std::size_t packet_bytes)> on_oversize;
    std::shared_ptr<MqttStatus> status = std::make_shared<MqttStatus>();
    // Waits after consecutive failures: first, doubling up to the cap.
    std::chrono::milliseconds backoff_first{1000};
    std::chrono::milliseconds backoff_cap{30000};
};

class MqttClient {
public:
    // Starts the link thread; never waits for the broker.
    static std::shared_ptr<MqttClient> start(MqttClientSetup setup);
    ~MqttClient();
    MqttClient(const MqttClient&) = delete;
    MqttClient& operator=(const MqttClient&) = delete;

    // Queues a QoS 1, not retained publish without waiting. A queued
    // publish takes one part of `ack` (the record's acknowledgement, when it
    // has one), settled Done when the broker's PUBACK arrives and Retry when
    // the link drops first or the client stops with it unconfirmed; a
    // refused one takes none.
    std::expected<void, MqttPublishRefused> try_publish(std::string topic, std::string payload,
                                                        const core::Ack* ack = nullptr);

    // Sets `stop_requested`, disconnects at the link thread's next turn and
    // waits at most `limit` for the thread to end; false when it did not
    // (it is then left to end on its own).
    bool stop(std::chrono::milliseconds limit);

    const std::shared_ptr<MqttStatus>& status() const;
    // Publishes confirmed by the broker.
    std::uint64_t confirmed() const;
    // Requests waiting in the queue and publishes awaiting their PUBACK.
    std::size_t pending() const;

    struct State;

private:
    explicit MqttClient(std::shared_ptr<State> state);
    std::shared_ptr<State> state_;
};

}  // namespace kelm::bus
