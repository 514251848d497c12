// Where start-up connects the push client to the rest of the service: the
// health and status hooks, the replay of stored history, and the push step
// of the ordered shutdown.
#pragma once

#include <memory>
#include <optional>

#include "api/connector_health.hpp"
#include "sinks/sink_set.hpp"
#include "startup/shutdown_all.hpp"

namespace kelm::sinks::push {
struct BackfillConfig;
}
namespace kelm::sinks::push_client {
class PushClient;
}
namespace kelm::telemetry {
class Backfill;
class TelemetryStore;
}  // namespace kelm::telemetry

namespace kelm::startup {

// push_queue, push_backlog, durable_queue and waiting_records read from the
// push client; sinks lists the entry of every built sink that has one, in
// kind order (push, nats, mqtt, clickhouse, postgres). Without the push
// client none is set.
void add_push_health_hooks(api::ConnectorHealthHooks& hooks, std::shared_ptr<const sinks::SinkSet> set,
                           std::shared_ptr<sinks::push_client::PushClient> push);

// The push client as the ordered shutdown ends it.
std::shared_ptr<PushShutdown> push_shutdown_over(std::shared_ptr<sinks::push_client::PushClient> client);

// Starts the configured replay of `data.db` into the durable push queue, or
// says why it is skipped.
void start_configured_backfill(const std::optional<sinks::push::BackfillConfig>& settings,
                               const std::shared_ptr<telemetry::TelemetryStore>& store,
                               const std::shared_ptr<sinks::push_client::PushClient>& push,
                               telemetry::Backfill& backfill);

}  // namespace kelm::startup
