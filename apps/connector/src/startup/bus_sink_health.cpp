/*
 * Builds a status entry for each message-bus sink from its live counters and puts those entries
 * into the health hook's list. The wrapping hook shares ownership of the sinks and reads the
 * counters anew on every call.
 */
#include "startup/bus_sink_health.hpp"

#include <utility>
#include <vector>

namespace kelm::startup {

api::SinkHealth nats_sink_health(const sinks::nats::NatsTelemetrySink& sink) {
    const auto& stats = sink.stats();
    api::SinkHealth h;
    h.name = "nats";
    h.published = stats.published.load();
    // Two separate counts add up: 2 refused by the queue and 3 given up in publishing show as 5.
    h.dropped = sink.dropped.load() + stats.publish_dropped.load();
    h.connected = stats.ready.load();
    h.last_error = stats.last_error();
    return h;
}

api::SinkHealth mqtt_sink_health(const sinks::mqtt::MqttSink& sink) {
    const auto& client = sink.client();
    api::SinkHealth h;
    h.name = "mqtt";
    h.published = client.confirmed();
    h.dropped = sink.dropped.load();
    h.connected = sink.status()->connected.load();
    h.last_error = sink.status()->last_error();
    h.backlog = client.pending();
    return h;
}

void add_bus_sink_health(api::ConnectorHealthHooks& hooks, std::shared_ptr<sinks::nats::NatsTelemetrySink> nats,
                         std::shared_ptr<sinks::mqtt::MqttSink> mqtt) {
    if (!nats && !mqtt) return;
    hooks.sinks = [rest = std::move(hooks.sinks), nats = std::move(nats), mqtt = std::move(mqtt)] {
        std::vector<api::SinkHealth> out = rest ? rest() : std::vector<api::SinkHealth>{};
        std::vector<api::SinkHealth> bus;
        if (nats) bus.push_back(nats_sink_health(*nats));
        if (mqtt) bus.push_back(mqtt_sink_health(*mqtt));
        // An empty list has no first entry to step over, so the bus entries then go at the end.
        const auto at = out.empty() ? out.end() : out.begin() + 1;
        out.insert(at, std::make_move_iterator(bus.begin()), std::make_move_iterator(bus.end()));
        return out;
    };
}

}  // namespace kelm::startup
