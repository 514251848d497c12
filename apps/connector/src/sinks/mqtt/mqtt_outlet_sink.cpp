/*
 * Encodes a record as JSON, offers it to the outlet's queue and turns the answer into a
 * SinkOutcome. An "ok" means the queue took the record, not that the broker confirmed it;
 * confirmations appear later in the status, which reads the client's own counters. Delivery goes
 * through outlet_, while status and drain go through running_. For a running sink both point to
 * the same object, so drops counted during delivery show up in its status.
 */
#include "sinks/mqtt/mqtt_outlet_sink.hpp"

#include <spdlog/spdlog.h>

#include "core/module_logger.hpp"
#include "sinks/mqtt/mqtt_sink.hpp"

namespace kelm::sinks::mqtt {
namespace {

spdlog::logger& mqtt_delivery_log() {
    static const auto logger = core::module_logger("kelm_loom::pipeline::sink");
    return *logger;
}

}  // namespace

SinkHealth mqtt_sink_status(const MqttSink& sink) {
    const auto& client = sink.client();
    SinkHealth h;
    h.name = "mqtt";
    h.published = client.confirmed();
    h.dropped = sink.dropped.load();
    h.connected = sink.status()->connected.load();
    h.last_error = sink.status()->last_error();
    h.backlog = client.pending();
    return h;
}

MqttOutletSink::MqttOutletSink(std::shared_ptr<MqttSink> running) : MqttOutletSink(running, running) {}

MqttOutletSink::MqttOutletSink(std::shared_ptr<MqttOutlet> outlet, std::shared_ptr<MqttSink> running)
    : outlet_(std::move(outlet)), running_(std::move(running)) {}

std::shared_ptr<MqttOutletSink> MqttOutletSink::over_outlet(std::shared_ptr<MqttOutlet> outlet) {
    // A null running_ makes status() and drain() answer nullopt. The constructor is private, so
    // std::make_shared could not call it.
    return std::shared_ptr<MqttOutletSink>(new MqttOutletSink(std::move(outlet), nullptr));
}

boost::asio::awaitable<SinkOutcome> MqttOutletSink::deliver(SinkRecord in) {
    if (!outlet_) co_return SinkOutcome{"mqtt", "unconfigured", "mqtt sink not configured"};
    auto payload = core::encode_record_json(in.record);
    if (!payload) {
        mqtt_delivery_log().error("MQTT sink serialize failed for {}: {}", in.record.machine.id,
                                  payload.error().message);
        co_return SinkOutcome{"mqtt", "error", "mqtt publish failed"};
    }
    // Kept as a copy because the warning below still needs the topic after the publish was
    // refused.
    const std::string topic = outlet_->sink_topic();
    auto published = outlet_->try_publish(topic, std::move(*payload), in.ack);
    if (published) {
        outlet_->sent.fetch_add(1);
        co_return SinkOutcome{"mqtt", "ok", std::nullopt};
    }
    // fetch_add returns the old value, so n counts this drop too. The warning appears for drops 1,
    // 100, 200 and so on, which keeps a long outage from flooding the log.
    const std::uint64_t n = outlet_->dropped.fetch_add(1) + 1;
    if (n == 1 || n % 100 == 0)
        mqtt_delivery_log().warn("MQTT sink queue unavailable on {} ({}); {} record(s) dropped so far", topic,
                                 published.error().message, n);
    // A record too large for any packet fails for good: offered again it
    // would be refused again, forever.
    if (published.error().permanent)
        co_return SinkOutcome{"mqtt", "error", std::move(published.error().message), true};
    co_return SinkOutcome{"mqtt", "error", "mqtt publish failed"};
}

std::optional<SinkHealth> MqttOutletSink::status() const {
    if (!running_) return std::nullopt;
    return mqtt_sink_status(*running_);
}

std::optional<std::future<void>> MqttOutletSink::drain() {
    if (!running_) return std::nullopt;
    return running_->flush_and_shutdown();
}

}  // namespace kelm::sinks::mqtt
