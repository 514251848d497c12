// What the NATS and MQTT sink targets use of those sinks: a non-waiting
// send onto the sink's own bounded queue and its counters. The sinks
// implement these where they are built.
//
// Both take the record's acknowledgement (none when the record has none):
// an outlet that queues the message takes one part of it, which settles
// done when the broker confirms the message and retry when the link drops
// first or the sink stops with it unconfirmed. A refused message takes no
// part, so the sink node's own answer alone decides what becomes of the
// record.
#pragma once

#include <atomic>
#include <cstdint>
#include <expected>
#include <string>

#include "core/ack.hpp"

namespace kelm::sinks {

enum class OutletSend : std::uint8_t { sent, full, closed };

class NatsOutlet {
public:
    virtual ~NatsOutlet() = default;
    virtual std::string subject_prefix() const = 0;
    // Never waits.
    virtual OutletSend try_send(std::string subject, std::string payload, const core::Ack* ack) = 0;
    std::atomic<std::uint64_t> dropped{0};
};

// Why an outlet did not take a message.
struct OutletRefusal {
    std::string message;
    // No later attempt can succeed (the message is too large): the record
    // must not be offered again.
    bool permanent = false;
};

class MqttOutlet {
public:
    virtual ~MqttOutlet() = default;
    virtual std::string sink_topic() const = 0;
    // Quality of service 1, not retained; never waits. A full or closed
    // request queue, or a topic holding "+" or "#", is refused with the
    // client's text; a packet above the size limit is refused for good.
    virtual std::expected<void, OutletRefusal> try_publish(const std::string& topic, std::string payload,
                                                           const core::Ack* ack) = 0;
    std::atomic<std::uint64_t> sent{0};
    std::atomic<std::uint64_t> dropped{0};
};

}  // namespace kelm::sinks
