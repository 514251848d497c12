// What the health, readiness and status routes read of the running service:
// plain snapshots of the poll loops, adapters, sinks, push queue, flow engine,
// high availability and the OPC UA server. The connector runtime implements
// `HealthSource` at start-up; the handlers only arrange what it returns.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "sinks/sink.hpp"

namespace kelm::api {

// The poll loops taken together.
struct PollerHealth {
    bool alive = true;
    std::uint64_t panics = 0;
    std::optional<std::string> last_panic;  // "adapter: message"
    std::vector<std::string> stalled;
};

struct AdapterHealth {
    std::string id;
    std::string type;
    bool connected = false;
    std::optional<std::string> last_read;
    std::optional<std::string> last_error;
    std::uint64_t data_points = 0;
};

// Each sink reports its own entry.
using SinkHealth = sinks::SinkHealth;

// Fill level of a bounded queue.
enum class CapacityLevel { ok, high, full };

struct PushQueueHealth {
    nlohmann::json as_json = nlohmann::json::object();  // the queue status in its own JSON form
    std::string on_full;
    std::uint64_t quota_bytes = 0;
    std::optional<double> fill_pct;
    bool blocking = false;
    std::uint64_t blocked_total = 0;
    std::uint64_t evicted_total = 0;
    CapacityLevel level = CapacityLevel::ok;
};

// Records waiting in the durable push queue.
struct PushBacklog {
    std::uint64_t depth = 0;
    std::optional<double> oldest_age_secs;
};

// Timed node runs of one node kind.
struct LatencyBucket {
    std::uint64_t count = 0;
    std::uint64_t sum_us = 0;
    std::uint64_t max_us = 0;
};

struct ExecutorCounters {
    std::uint64_t enqueued = 0, completed = 0, queue_depth = 0, unrouted = 0, rejected_closed = 0, step_limit_kills = 0,
                  deadline_kills = 0, node_timeouts = 0, node_failures = 0, unwired_drops = 0, terminal_unrouted = 0,
                  panics = 0, error_routed = 0, compensations = 0, backpressured = 0, backpressure_lost = 0,
                  dead_lettered = 0;
};

// One sink node of the live flow: the sink families it names and what it
// has taken in, passed on and failed.
struct SinkNodeUse {
    std::string node_id;
    std::vector<std::string> sinks;  // family words: "hub", "storage", ...
    std::uint64_t in = 0, out = 0, err = 0;
};

// The node kinds whose runs are timed, in the engine's bucket order.
inline constexpr std::array<const char*, 7> kLatencyKinds = {"transform", "http", "map",    "filter",
                                                             "branch",    "sink", "printer"};

struct HookSummary {
    std::string name;
    std::string node_id;
    std::string scheme;  // "hmac_sha256", "doku" or "globaltix"
    bool respond_on_receipt = false;
    std::uint64_t received = 0, accepted = 0, bad_signature = 0, ip_denied = 0, too_large = 0, bad_body = 0,
                  unrouted = 0, backpressured = 0;
    std::int64_t last_accept_ms = 0;  // 0 while none was accepted
    std::optional<std::string> last_reject;
};

// The running flow engine's counters, copied one by one as the engine runs.
struct EngineCounters {
    std::uint64_t flow_version = 0;
    std::uint64_t drops = 0;  // records the engine lost since the process started
    std::uint64_t total_deadline_ms = 0;
    std::uint64_t max_node_steps = 0;
    ExecutorCounters stats;
    std::array<LatencyBucket, 7> latency{};  // by kLatencyKinds
    std::vector<HookSummary> hooks;          // any order
    std::vector<SinkNodeUse> sink_nodes;     // enabled sink nodes, in flow order
};

struct HaStatus {
    bool leader_flag = false;  // this node holds the lease
    bool serving = false;      // this node's stack is up
    std::string node_id;
    std::string backend;  // "nats" or "postgres"
    std::uint64_t lease_ttl_secs = 0;
    std::uint64_t renew_secs = 0;
    std::uint64_t takeovers = 0;
    std::uint64_t demotions = 0;
    std::optional<std::string> leader;
    std::int64_t since_ms = 0;
    std::optional<std::int64_t> last_renew_ms;
    std::optional<std::string> last_error;
};

// The high-availability handle, present only when it is configured.
class HaView {
public:
    virtual ~HaView() = default;
    virtual bool leader() const = 0;
    virtual bool serving() const = 0;
    // Flags and fields copied under the HA status mutex.
    virtual HaStatus status() const = 0;
};

struct HealthReportInputs {
    std::string name;
    bool running = false;
    std::vector<AdapterHealth> adapters;
    std::optional<PushBacklog> backlog;
};

class HealthSource {
public:
    virtual ~HealthSource() = default;
    // Held for the whole of one request: the connector's read side.
    virtual std::shared_ptr<void> read_lock() const = 0;
    virtual std::string name() const = 0;
    virtual bool running() const = 0;
    virtual std::size_t adapter_count() const = 0;
    // In adapter-list order.
    virtual std::vector<AdapterHealth> adapter_statuses() const = 0;
    // A fresh snapshot on every call.
    virtual PollerHealth poller_status() const = 0;
    virtual PushQueueHealth push_queue_status() const = 0;
    // Push first, then the configured sinks.
    virtual std::vector<SinkHealth> sink_statuses() const = 0;
    // None when the durable push queue is off or its statistics fail.
    virtual std::optional<PushBacklog> push_backlog() const = 0;
    virtual bool durable_queue() const = 0;
    // The push client's two waiting-record counters added; may dip below 0
    // while they are updated.
    virtual std::int64_t waiting_records() const = 0;
    // None before the flow engine has started.
    virtual std::optional<EngineCounters> engine() const = 0;
    // Whether the flow engine runs, when its counters cannot be read.
    virtual bool has_engine() const { return engine().has_value(); }
    // Null without high availability.
    virtual std::shared_ptr<const HaView> ha() const = 0;
    // The running OPC UA server's status object; none when there is none.
    virtual std::optional<nlohmann::json> opcua_server_status() const = 0;
    // The edge health report built from these inputs; none while the
    // service has no report builder.
    virtual std::optional<nlohmann::json> health_report(const HealthReportInputs& inputs) const = 0;
};

}  // namespace kelm::api
