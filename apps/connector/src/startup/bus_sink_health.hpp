// The message-bus sinks in the status view's sink list: each reads its own
// counters, placed after "push" and before the database sinks.
#pragma once

#include <memory>

#include "api/connector_health.hpp"
#include "sinks/mqtt/mqtt_sink.hpp"
#include "sinks/nats/nats_sink.hpp"

namespace kelm::startup {

// "nats": published and acknowledged by the stream, dropped when refused by
// the full queue or given up after the publish attempts.
api::SinkHealth nats_sink_health(const sinks::nats::NatsTelemetrySink& sink);
// "mqtt": published and confirmed by the broker's PUBACK, dropped when
// refused by the request queue; the backlog is what is queued or awaits
// its PUBACK.
api::SinkHealth mqtt_sink_health(const sinks::mqtt::MqttSink& sink);

// Wraps `hooks.sinks` so that the open bus sinks follow its first entry.
void add_bus_sink_health(api::ConnectorHealthHooks& hooks, std::shared_ptr<sinks::nats::NatsTelemetrySink> nats,
                         std::shared_ptr<sinks::mqtt::MqttSink> mqtt);

}  // namespace kelm::startup
