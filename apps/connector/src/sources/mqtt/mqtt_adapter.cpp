/*
 * Connects an MQTT client to the store that turns messages into records. The client's callbacks
 * write to the ingest object in the background, and poll() and the descriptors read from it. The
 * ingest object lives as long as the adapter while the client is replaced on each start, so
 * messages stored before a stop survive a restart.
 */
#include "sources/mqtt/mqtt_adapter.hpp"

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "bus/random_hex_id.hpp"
#include "core/module_logger.hpp"

namespace kelm::sources::mqtt {
namespace {

}  // namespace

// The ingest object is built from now_, not from the moved-from parameter, which relies on now_
// being declared before ingest_.
MqttAdapter::MqttAdapter(std::string name, bus::MqttConfig config, std::vector<bus::MqttSubscription> subscriptions,
                         std::function<SteadyTime()> now)
    : name_(std::move(name)),
      config_(std::move(config)),
      client_suffix_(bus::random_hex_id()),
      now_(std::move(now)),
      ingest_(std::make_shared<MqttIngest>(std::move(subscriptions), now_())) {}

MqttAdapter::~MqttAdapter() {
    if (client_) client_->stop(std::chrono::seconds(2));
}

void MqttAdapter::set_backoff(std::chrono::milliseconds first, std::chrono::milliseconds cap) {
    backoff_first_ = first;
    backoff_cap_ = cap;
}

Result<void> MqttAdapter::start() {
    // A repeated start stops the old client first, so two clients with the same id never run side
    // by side. If the options then fail, the adapter is left without a client.
    if (client_) {
        client_->stop(std::chrono::seconds(2));
        client_.reset();
    }
    auto options = bus::mqtt_client_options(config_, fmt::format("src-{}", name_), client_suffix_);
    if (!options) return fail(options.error());

    bus::MqttClientSetup setup;
    setup.options = std::move(*options);
    setup.label = fmt::format("'{}'", name_);
    setup.queue_capacity = 64;
    setup.filters = ingest_->filters();
    setup.status = ingest_->status();
    setup.backoff_first = backoff_first_;
    setup.backoff_cap = backoff_cap_;
    // The callbacks hold the store weakly: they do not extend its life, and a message arriving
    // after it is gone is ignored.
    std::weak_ptr<MqttIngest> weak = ingest_;
    auto now = now_;
    setup.on_message = [weak, now](std::string_view topic, std::string_view payload, bool retained) {
        if (auto ingest = weak.lock()) ingest->store(topic, payload, now(), core::Instant::now(), retained);
    };
    setup.on_oversize = [weak](std::size_t bytes) {
        if (auto ingest = weak.lock())
            ingest->count_drop(fmt::format("message of {} bytes exceeds the MQTT packet limit of {} bytes", bytes,
                                           bus::kMqttMaxPacketBytes));
    };
    client_ = bus::MqttClient::start(std::move(setup));
    const auto log = core::module_logger("kelm_loom::adapters::mqtt");
    if (ingest_->subscriptions().empty())
        log->info("MQTT adapter '{}' starting with no subscriptions", name_);
    else
        log->info("MQTT adapter '{}' started: {} subscription(s) (connects in background)", name_,
                  ingest_->subscriptions().size());
    return {};
}

Result<void> MqttAdapter::stop() {
    ingest_->status()->stop_requested.store(true);
    if (client_) {
        client_->stop(std::chrono::seconds(2));
        client_.reset();
    }
    // Done after the client is stopped and also without one, so a second stop() is harmless and
    // still reports disconnected.
    ingest_->status()->connected.store(false);
    core::module_logger("kelm_loom::adapters::mqtt")->info("MQTT adapter '{}' stopped", name_);
    return {};
}

Result<Records> MqttAdapter::poll() {
    // The silence rule uses the injected clock; the Instant is taken separately and does not
    // follow it.
    return ingest_->poll(now_(), core::Instant::now());
}

AdapterDescriptor MqttAdapter::descriptor() const {
    return ingest_->descriptor(name_);
}

std::vector<DeviceDescriptor> MqttAdapter::device_descriptors() const {
    return ingest_->device_descriptors(now_());
}

}  // namespace kelm::sources::mqtt
