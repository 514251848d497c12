// What the NATS and MQTT sink targets use of those sinks: a non-waiting
// send onto the sink's own bounded queue and its counters. The sinks
// implement these where they are built.
#pragma once

#include <atomic>
#include <cstdint>
#include <optional>
#include <string>

#include "core/ack.hpp"
#include "core/error.hpp"

namespace kelm::sinks {

enum class OutletSend : std::uint8_t { sent, full, closed };

class NatsOutlet {
public:
    virtual ~NatsOutlet() = default;
    virtual std::string subject_prefix() const = 0;
    // Never waits. A queued record's `ack` part is settled by the sink once
    // the stream confirmed it (Done) or it is given up (Retry); a refused
    // one is settled Retry at once.
    virtual OutletSend try_send(std::string subject, std::string payload,
                                std::optional<core::Ack> ack = std::nullopt) = 0;
    std::atomic<std::uint64_t> dropped{0};
};

class MqttOutlet {
public:
    virtual ~MqttOutlet() = default;
    virtual std::string sink_topic() const = 0;
    // Quality of service 1, not retained; never waits. A full or closed
    // request queue, or a topic holding "+" or "#", is refused with the
    // client's text.
    virtual Result<void> try_publish(const std::string& topic, std::string payload) = 0;
    std::atomic<std::uint64_t> sent{0};
    std::atomic<std::uint64_t> dropped{0};
};

}  // namespace kelm::sinks
