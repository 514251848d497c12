// The state every route-group handler receives: the connector runtime's
// engine slots behind a read-write lock, and the reach to the flow engine and
// its release management, answering 503 while either has not started.
#pragma once

#include <expected>
#include <filesystem>
#include <memory>
#include <mutex>
#include <shared_mutex>

#include <boost/asio/any_io_executor.hpp>

#include "api/api_types.hpp"
#include "core/broadcast_channel.hpp"
#include "api/health_source.hpp"
#include "api/metrics_source.hpp"

namespace kelm::config {
struct AppConfig;
}

namespace kelm::core {
class BlockingPool;
}

namespace kelm::connector {
class Connector;
class MappingStore;
}  // namespace kelm::connector

namespace kelm::pipeline {
class PipelineExecutor;
class ReleaseManager;
}  // namespace kelm::pipeline
namespace kelm::pipeline::deploy {
struct FlowServices;
}
namespace kelm::pipeline::dead_letters {
class ReplayClaims;
}

namespace kelm::sinks::push_client {
class PushClient;
}

namespace kelm::telemetry {
class Backfill;
class TelemetryStore;
}  // namespace kelm::telemetry

namespace kelm::api {

// What the API reaches of the connector runtime. The runtime implements it;
// each call copies a reference under the slot's own lock and returns at once.
class EngineSlots {
public:
    virtual ~EngineSlots() = default;
    // The running flow engine, or null before it has started.
    virtual std::shared_ptr<pipeline::PipelineExecutor> executor() const = 0;
    // The engine's release management, or null until it has started.
    virtual std::shared_ptr<pipeline::ReleaseManager> release_manager(
        const std::shared_ptr<pipeline::PipelineExecutor>& executor) const = 0;
    // What the engine's deploys, checks and flow tests reach beyond it; null
    // until the engine has started.
    virtual std::shared_ptr<const pipeline::deploy::FlowServices> flow_services() const { return nullptr; }
    // The process's one table of dead-letter replay claims; null until the
    // engine has started.
    virtual std::shared_ptr<pipeline::dead_letters::ReplayClaims> replay_claims() const { return nullptr; }
};

struct ApiStateData {
    // Readers take it shared and never hold it across slow work.
    mutable std::shared_mutex lock;
    // Null until the connector runtime is attached.
    std::shared_ptr<const EngineSlots> engine;
    // The local history and its backfill, when storage is configured.
    std::shared_ptr<const telemetry::TelemetryStore> telemetry;
    std::shared_ptr<const telemetry::Backfill> backfill;
    // The push client; null until the connector runtime is attached.
    std::shared_ptr<sinks::push_client::PushClient> push;
    // What health, readiness and status read; null until the connector
    // runtime is attached.
    std::shared_ptr<const HealthSource> health;
    // The sources of GET /metrics; null answers as if metrics were off.
    // Stays empty in the service until the insight store exists.
    std::shared_ptr<const MetricsSource> metrics;
    // The configuration as loaded; a reload replaces it under the lock.
    std::shared_ptr<const config::AppConfig> config;
    // The file the service was started with; views and reloads read it again.
    std::filesystem::path config_path;
    // Held by a reload from its read of the file to its last change: one
    // that read the file first must not apply last, putting back settings
    // (a rotated secret) the later one replaced.
    std::mutex reload_mu;
    // The connector runtime (sources, hub, poll timing, run-time sources);
    // null until it is attached.
    std::shared_ptr<connector::Connector> connector;
    // The tag mapping table; null until the connector runtime is attached.
    std::shared_ptr<connector::MappingStore> mapping;
    // The live feed of business events the `hub` sinks publish on; made
    // once at start-up.
    std::shared_ptr<core::BroadcastChannel<nlohmann::json>> events;
    // The service's executor, where handlers that wait without a thread (a
    // mock call's delay) run; set once at start-up.
    boost::asio::any_io_executor runtime;
    // The pool for blocking work, where handlers that await their storage
    // reads run them; set once at start-up.
    boost::asio::any_io_executor blocking;
    // The pool for calls that wait on a peer (an identity provider, a
    // remote instance, the alert channels), which start-up owns; set once
    // at start-up. Routes whose work waits on a peer answer from it, so
    // that a slow peer holds none of `blocking`'s threads.
    std::weak_ptr<core::BlockingPool> peer_calls;
};

// One shared handle; every route group holds its own reference.
using ApiState = std::shared_ptr<ApiStateData>;

// 503 "pipeline executor not installed" while the flow engine is not running.
std::expected<std::shared_ptr<pipeline::PipelineExecutor>, ApiReply> require_executor(const ApiState& state);

// require_executor's refusal unchanged, then 503 "release management is not
// initialised" while release management has not started.
std::expected<std::shared_ptr<pipeline::ReleaseManager>, ApiReply> require_release(const ApiState& state);

}  // namespace kelm::api
