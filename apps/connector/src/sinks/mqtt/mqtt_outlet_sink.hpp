// The MQTT sink as a sink: each record one publish (quality of service 1)
// on the sink topic through the client's request queue.
#pragma once

#include <memory>

#include "flow/sinks/sink_outlets.hpp"
#include "sinks/sink.hpp"

namespace kelm::sinks::mqtt {

class MqttSink;

// "mqtt": published and confirmed by the broker's PUBACK, dropped when
// refused by the request queue; the backlog is what is queued or awaits
// its PUBACK.
SinkHealth mqtt_sink_status(const MqttSink& sink);

class MqttOutletSink final : public Sink {
public:
    // The running sink: delivery, status and drain.
    explicit MqttOutletSink(std::shared_ptr<MqttSink> running);
    // Delivery alone, through any outlet.
    static std::shared_ptr<MqttOutletSink> over_outlet(std::shared_ptr<MqttOutlet> outlet);

    SinkKind kind() const override { return SinkKind::mqtt; }
    boost::asio::awaitable<SinkOutcome> deliver(SinkRecord record) override;
    std::optional<SinkHealth> status() const override;
    std::optional<std::future<void>> drain() override;

private:
    MqttOutletSink(std::shared_ptr<MqttOutlet> outlet, std::shared_ptr<MqttSink> running);
    std::shared_ptr<MqttOutlet> outlet_;
    std::shared_ptr<MqttSink> running_;
};

}  // namespace kelm::sinks::mqtt
