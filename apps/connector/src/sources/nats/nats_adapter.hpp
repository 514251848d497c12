// The NATS source adapter ("nats-main"): its ingest task reads JetStream
// through durable consumers in the background; a read hands the stored
// messages on as records carrying their acknowledgement parts.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "bus/bus_settings.hpp"
#include "sources/nats/nats_ingest.hpp"
#include "sources/source_adapter.hpp"

namespace kelm::sources::nats {

class NatsAdapter : public SourceAdapter {
public:
    // `now` is the monotonic clock the minute-of-silence rule reads.
    NatsAdapter(
        bus::NatsConfig config, IngestTiming timing = {},
        std::function<SteadyTime()> now = [] { return std::chrono::steady_clock::now(); });
    ~NatsAdapter() override;

    std::string name() const override { return "nats-main"; }
    // Never waits for the server; fails only on an unreadable stream age.
    Result<void> start() override;
    // What is still queued goes back to JetStream.
    Result<void> stop() override;
    // Acknowledged as soon as they are returned.
    Result<Records> poll() override;
    AdapterDescriptor descriptor() const override;
    std::vector<DeviceDescriptor> device_descriptors() const override;
    // The same records with their parts unsettled.
    Result<std::vector<AckedRecord>> read_or_poll(bool read_all) override;

    const std::shared_ptr<NatsIngestState>& ingest() const { return ingest_; }

private:
    void end_task();

    bus::NatsConfig config_;
    std::function<SteadyTime()> now_;
    std::shared_ptr<NatsIngestState> ingest_;
    std::thread task_;
};

}  // namespace kelm::sources::nats
