// The MQTT sink: one client whose bounded request queue the flow's `mqtt`
// sink target fills with QoS 1 publishes on `mqtt.sink_topic`, sent by the
// client's link thread while the broker is reachable.
#pragma once

#include <future>
#include <memory>
#include <string>

#include "bus/bus_settings.hpp"
#include "bus/mqtt/mqtt_client.hpp"
#include "core/error.hpp"
#include "flow/sinks/sink_outlets.hpp"

namespace kelm::sinks::mqtt {

inline constexpr std::size_t kSinkQueueCapacity = 1024;

class MqttSink : public MqttOutlet {
public:
    // Fails with "mqtt.sink_topic not set" or the client options' error;
    // never waits for the broker. `suffix` makes the client id unique.
    static Result<std::shared_ptr<MqttSink>> open(const bus::MqttConfig& config, std::string suffix,
                                                  bus::MqttClientSetup link = {});

    std::string sink_topic() const override { return topic_; }
    std::expected<void, OutletRefusal> try_publish(const std::string& topic, std::string payload,
                                                   const core::Ack* ack = nullptr) override;

    const std::shared_ptr<bus::MqttStatus>& status() const { return client_->status(); }
    bus::MqttClient& client() { return *client_; }
    const bus::MqttClient& client() const { return *client_; }

    // Ready once the queued publishes are confirmed (or the link ended),
    // after which the client disconnects and stops.
    std::future<void> flush_and_shutdown();
    // Disconnects and ends the link, waiting at most 2 s.
    void shutdown();

private:
    MqttSink(std::string topic, std::shared_ptr<bus::MqttClient> client)
        : topic_(std::move(topic)), client_(std::move(client)) {}
    std::string topic_;
    std::shared_ptr<bus::MqttClient> client_;
};

}  // namespace kelm::sinks::mqtt
