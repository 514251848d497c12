/*
 * Opens an MQTT client set up for publishing alone and passes records to its bounded queue without
 * waiting for the broker. Shutdown comes in two forms: one first lets the pending publishes drain,
 * the other stops the client directly.
 */
#include "sinks/mqtt/mqtt_sink.hpp"

#include <thread>

#include <spdlog/spdlog.h>

#include "core/module_logger.hpp"

namespace kelm::sinks::mqtt {

using namespace std::chrono_literals;

Result<std::shared_ptr<MqttSink>> MqttSink::open(const bus::MqttConfig& config, std::string suffix,
                                                 bus::MqttClientSetup link) {
    if (!config.sink_topic) return fail("mqtt.sink_topic not set");
    auto options = bus::mqtt_client_options(config, "sink", suffix);
    if (!options) return fail(options.error());
    // These fields replace whatever the caller put in `link`; its other settings, such as the
    // backoff times, are kept. Filters are cleared because this client only publishes.
    link.options = std::move(*options);
    link.label = "sink";
    link.queue_capacity = kSinkQueueCapacity;
    link.filters.clear();
    auto client = bus::MqttClient::start(std::move(link));
    core::module_logger("kelm_loom::adapters::mqtt")
        ->info("MQTT sink ready → {} (connects in background)", *config.sink_topic);
    return std::shared_ptr<MqttSink>(new MqttSink(*config.sink_topic, std::move(client)));
}

std::expected<void, OutletRefusal> MqttSink::try_publish(const std::string& topic, std::string payload,
                                                         const core::Ack* ack) {
    auto sent = client_->try_publish(topic, std::move(payload), ack);
    if (!sent) return std::unexpected(OutletRefusal{std::move(sent.error().message), sent.error().permanent});
    return {};
}

std::future<void> MqttSink::flush_and_shutdown() {
    std::promise<void> done;
    auto ready = done.get_future();
    // Its own thread: the shutdown bounds the wait on the future, and a
    // broker that stays away must not hold the process.
    std::thread([client = client_, done = std::move(done)]() mutable {
        // The thread holds the client, not the sink, so the sink may be destroyed meanwhile. The
        // wait ends when nothing is pending, when a stop was requested or after 30 s; with the 2 s
        // stop, the future is ready after about 32 s at the latest.
        const auto give_up = std::chrono::steady_clock::now() + 30s;
        while (client->pending() > 0 && !client->status()->stop_requested && std::chrono::steady_clock::now() < give_up)
            std::this_thread::sleep_for(10ms);
        client->stop(2s);
        done.set_value();
    }).detach();
    return ready;
}

void MqttSink::shutdown() {
    client_->stop(2s);
}

}  // namespace kelm::sinks::mqtt
