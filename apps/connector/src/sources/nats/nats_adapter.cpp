#include "sources/nats/nats_adapter.hpp"

#include <spdlog/spdlog.h>

#include "core/module_logger.hpp"
#include "sources/nats/nats_consumer.hpp"

namespace kelm::sources::nats {

NatsAdapter::NatsAdapter(bus::NatsConfig config, IngestTiming timing, std::function<SteadyTime()> now)
    : config_(std::move(config)),
      now_(std::move(now)),
      ingest_(std::make_shared<NatsIngestState>(config_.devices, now_(), timing)) {}

NatsAdapter::~NatsAdapter() {
    ingest_->stop.store(true);
    // The records are settled by now: closing the connection ends a pull the
    // server would hold to its expiry, which the join below would wait out.
    ingest_->cut_connection();
    end_task();
}

// The ingest task notices `stop` within one pull request's life; it is
// waited for here rather than at stop, so acknowledgements of records still
// in the flow go out on the open connection.
void NatsAdapter::end_task() {
    if (task_.joinable()) task_.join();
}

Result<void> NatsAdapter::start() {
    if (auto age = bus::parse_max_age(config_.streams.max_age); !age) return fail(age.error());
    ingest_->stop.store(true);
    ingest_->wake_consumers();
    end_task();
    // Messages the ended task still took after the stop go back as well.
    for (auto& ack : ingest_->drain()) ack.settle(core::AckOutcome::Retry);
    ingest_->stop.store(false);
    ingest_->legacy_deleted.store(false);
    task_ = std::thread([ingest = ingest_, config = config_] { run_nats_ingest(ingest, config); });
    core::module_logger("kelm_loom::adapters::nats")
        ->info("NATS adapter started: ingest={} consumers={}/{} (connects in background)", config_.streams.ingest_name,
               kLatestConsumer, kStreamConsumer);
    return {};
}

Result<void> NatsAdapter::stop() {
    ingest_->stop.store(true);
    ingest_->attached.store(0);
    for (auto& ack : ingest_->drain()) ack.settle(core::AckOutcome::Retry);
    core::module_logger("kelm_loom::adapters::nats")->info("NATS adapter stopped");
    return {};
}

Result<std::vector<AckedRecord>> NatsAdapter::read_or_poll(bool) {
    return ingest_->take_records(now_(), core::Instant::now());
}

Result<Records> NatsAdapter::poll() {
    auto taken = ingest_->take_records(now_(), core::Instant::now());
    Records out;
    out.reserve(taken.size());
    for (auto& r : taken) {
        if (r.ack) r.ack->settle(core::AckOutcome::Done);
        out.push_back(std::move(r.record));
    }
    return out;
}

AdapterDescriptor NatsAdapter::descriptor() const {
    return ingest_->descriptor("nats-main");
}

std::vector<DeviceDescriptor> NatsAdapter::device_descriptors() const {
    return ingest_->device_descriptors(now_());
}

}  // namespace kelm::sources::nats
