// The MQTT source adapter: one client per adapter subscribes to its
// subscriptions' filters; messages land in the adapter's store in the
// background and each poll turns them into records.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "bus/bus_settings.hpp"
#include "bus/mqtt/mqtt_client.hpp"
#include "sources/mqtt/mqtt_ingest.hpp"
#include "sources/source_adapter.hpp"

namespace kelm::sources::mqtt {

class MqttAdapter : public SourceAdapter {
public:
    // `now` is the monotonic clock the minute-of-silence rule reads.
    MqttAdapter(
        std::string name, bus::MqttConfig config, std::vector<bus::MqttSubscription> subscriptions,
        std::function<SteadyTime()> now = [] { return std::chrono::steady_clock::now(); });
    ~MqttAdapter() override;

    std::string name() const override { return name_; }
    // Never waits for the broker; fails only on bad client options.
    Result<void> start() override;
    Result<void> stop() override;
    Result<Records> poll() override;
    AdapterDescriptor descriptor() const override;
    std::vector<DeviceDescriptor> device_descriptors() const override;

    // Link timing for tests; the defaults are 1 s doubling to 30 s.
    void set_backoff(std::chrono::milliseconds first, std::chrono::milliseconds cap);
    const std::shared_ptr<MqttIngest>& ingest() const { return ingest_; }

private:
    std::string name_;
    bus::MqttConfig config_;
    // Drawn once, so every start of this adapter uses the same client id.
    std::string client_suffix_;
    std::function<SteadyTime()> now_;
    std::shared_ptr<MqttIngest> ingest_;
    std::shared_ptr<bus::MqttClient> client_;
    std::chrono::milliseconds backoff_first_{1000};
    std::chrono::milliseconds backoff_cap_{30000};
};

}  // namespace kelm::sources::mqtt
