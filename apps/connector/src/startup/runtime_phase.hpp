// The start-up stretch that gathers the record producers and builds the
// connector runtime: the configured adapters, PostgreSQL, the local store
// `data.db`, the runtime itself with its cron scheduler and the sources added
// at run time; then the active instance's start and what the ordered
// shutdown is handed of it.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include <boost/asio/any_io_executor.hpp>
#include <nlohmann/json.hpp>

#include "config/app_config.hpp"
#include "core/blocking_pool.hpp"
#include "core/broadcast_channel.hpp"
#include "core/error.hpp"
#include "engine/pipelines/transform_settings.hpp"
#include "sinks/sink_set.hpp"
#include "sources/runtime/connector.hpp"
#include "sources/runtime/mapping_table.hpp"
#include "startup/engine_handles.hpp"
#include "startup/shutdown_all.hpp"

namespace kelm::scheduler {
class Scheduler;
}
namespace kelm::sinks::push_client {
class PushClient;
}
namespace kelm::telemetry {
class Backfill;
class RetentionTask;
class TelemetryStore;
}  // namespace kelm::telemetry

namespace kelm::startup {

struct RuntimeParts {
    std::shared_ptr<connector::Connector> connector;
    std::shared_ptr<scheduler::Scheduler> scheduler;
    // Absent when `data.db` could not be opened.
    std::shared_ptr<telemetry::TelemetryStore> store;
    std::shared_ptr<connector::DataHub> hub;
    // The live feed of business events: the `hub` sinks publish on it,
    // `/api/ws/events` reads it.
    std::shared_ptr<core::BroadcastChannel<nlohmann::json>> events;
    // Filled when the flow engine starts.
    std::shared_ptr<EngineSlot> engine = std::make_shared<EngineSlot>();
    // The replay of `data.db` into the push queue, when one is configured.
    std::shared_ptr<telemetry::Backfill> backfill;
    // Every sink, built from the sink kind table; the push sink always.
    std::shared_ptr<const sinks::SinkSet> sinks;
    // The push sink's client, which the push routes and the backfill reach.
    std::shared_ptr<sinks::push_client::PushClient> push;
    // Where the flow's timed sources run; unset: they are not started.
    boost::asio::any_io_executor runtime;
    // The pool for blocking work line assurance hands its engine work to.
    boost::asio::any_io_executor blocking;
    // The pool for calls that wait on a peer, which the monthly report mail
    // and the case digest go out on; start-up owns it.
    std::weak_ptr<core::BlockingPool> peer_calls;
    // The tag mapping table of `mapping.json`, shared by the mapping routes
    // and the push target.
    std::shared_ptr<connector::MappingStore> mapping;
    // What a promoted node reads again: the state directory (`flow.json`,
    // `sources.runtime.json`) and the `transform` section (legacy pipeline
    // files, the seed).
    std::filesystem::path data_dir;
    pipeline::TransformConfig transform;
    // Starts the printers again from the configuration; set by the service
    // once they run, called on promotion.
    std::function<void()> restart_printers;
};

// Builds the runtime from the configuration; only a failure of the runtime
// itself (or of the push client) is an error, everything else logs and
// switches its feature off. The storage sink's inserts run on `blocking`
// (unset: inline). The run-time sources of `sources.runtime.json` are
// restored into it.
Result<RuntimeParts> build_runtime(const config::AppConfig& cfg, const std::filesystem::path& data_dir,
                                   const std::filesystem::path& config_path,
                                   std::function<void(std::function<void()>)> blocking = {});

// The active instance: starts the flow's schedule runner, pollers and the
// approvals worker (when the engine runs and `runtime` is set), the monthly
// report mailing and line assurance (with `runtime` and `blocking`), every
// adapter with its poll loop, then the configured backfill. A `promoted`
// node first catches up with what changed while it stood by (event types,
// printers, the flow) and last matches its run-time sources to
// `sources.runtime.json`. Called from a thread that may block, never from
// one of `runtime`'s.
void start_active_instance(const RuntimeParts& parts, bool promoted);

// The retention task of `data.db` with the `storage` section's limits (7 days
// and no size limit when the section is absent); none without the store.
// It runs its first cleanup at once and stops when dropped.
std::unique_ptr<telemetry::RetentionTask> start_retention(const config::AppConfig& cfg, const RuntimeParts& parts);

// The shutdown flush of every built sink, started in this order: ClickHouse,
// PostgreSQL, NATS, MQTT, the local telemetry store, then the sinks that
// hold nothing of their own (done at once).
ShutdownSinks sink_flushes(const std::shared_ptr<const sinks::SinkSet>& set);

// What the ordered shutdown winds down of the runtime: the cron jobs, the
// adapters, the flow engine with its draft save (run through `blocking`),
// every sink that drains, in `sink_flushes` order, and the push client.
ShutdownParts shutdown_parts(const RuntimeParts& parts, BlockingRun blocking);

}  // namespace kelm::startup
