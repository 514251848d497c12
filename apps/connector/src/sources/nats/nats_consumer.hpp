// The JetStream side of the NATS source: one connection, and per ingest mode
// a durable pull consumer whose messages go to the store, each consumer kept
// attached by a supervisor that retries with back-off.
#pragma once

#include <memory>
#include <string>

#include "bus/bus_settings.hpp"
#include "sources/nats/nats_ingest.hpp"

namespace kelm::sources::nats {

inline constexpr const char* kLatestConsumer = "kelm-loom-ingest-latest";
inline constexpr const char* kStreamConsumer = "kelm-loom-ingest-stream";
inline constexpr const char* kLegacyConsumer = "kelm-loom-ingest";
// Messages asked for by one pull.
inline constexpr int kPullBatch = 200;

// Max ack pending of a mode's consumer: 1000 for `latest`, 2048 per `stream`
// device (at least 2048).
int max_ack_pending(bus::IngestMode mode, std::size_t devices_of_mode);

// The ingest task: connects (retrying with back-off), then runs the
// consumers of the modes in use until `stop` is set. Blocks.
void run_nats_ingest(const std::shared_ptr<NatsIngestState>& state, const bus::NatsConfig& config);

}  // namespace kelm::sources::nats
