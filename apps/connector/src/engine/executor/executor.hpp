// The flow engine's handle: every part of the service hands records to it
// through one of three doors (`submit`, `resubmit` and the connector's
// `dispatch_connector_record`), each ending in `enqueue`, which numbers the
// frame, remembers it as its machine's newest record and queues it on the
// lane its source and machine id hash to. Deploys install the compiled
// pipelines here; shutdown closes it.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "sources/runtime/pipeline_executor.hpp"
#include "engine/executor/connector_intake.hpp"
#include "engine/executor/executor_stats.hpp"
#include "engine/executor/flow_state.hpp"
#include "engine/executor/invocation_runner.hpp"
#include "engine/executor/lanes.hpp"
#include "engine/executor/last_records.hpp"
#include "engine/executor/route_sinks.hpp"
#include "engine/executor/route_table.hpp"
#include "flow/node_env/executor_settings.hpp"
#include "flow/openapi/openapi_registry.hpp"

namespace kelm::pipeline::store {
class TraceStore;
}
namespace kelm::pipeline::debug {
class DebugWatch;
}

namespace kelm::collab {
class CollabRoom;
}

namespace kelm::pipeline {
struct TransformConfig;
}

namespace kelm::pipeline::executor {
struct ExecutorShared;

// The engine reads the settings node construction shares.
using node_env::ExecutorSettings;
using node_env::NodeBounds;

// The settings of the `transform` section as the engine uses them: its
// `executor` section (every key at its default when absent) and its script
// time and memory limits.
ExecutorSettings executor_settings_from(const TransformConfig& transform);
}  // namespace kelm::pipeline::executor

namespace kelm::pipeline {

enum class ExecutorError { NoRoute, ShutDown, OnRuntimeThread, QueueFull };

// "no pipeline for the route key and no default", "pipeline executor is shut
// down", "blocking enqueue refused on a runtime thread", "the lane stayed
// full".
std::string_view executor_error_text(ExecutorError error);

struct ResubmitError {
    // JoinStart: from the start node the record reaches a join by only some
    // of its wires (it starts inside a fork's branches, or at the join): it
    // would merge alone as though it were every branch.
    enum class Kind { NoRoute, NodeNotDeployed, JoinStart, ShutDown };
    Kind kind = Kind::NoRoute;
    // The start node no installed pipeline holds (NodeNotDeployed), or the
    // start node of a JoinStart.
    std::string node_id;
    // JoinStart: the join.
    std::string join_id;
    bool operator==(const ResubmitError&) const = default;
};

// What the engine is built from.
struct ExecutorParts {
    executor::ExecutorSettings settings;
    // The service's runtime; the lanes run there when `lane_runtimes` is
    // empty.
    boost::asio::any_io_executor runtime;
    // Where the lanes run, each new lane on the next in turn. Each should be
    // one thread, so that a lane's steps (and the records of one machine)
    // stay on one thread.
    std::vector<boost::asio::any_io_executor> lane_runtimes;
    executor::InvocationRunner runner;
    // None: no traces and no dead letters.
    std::shared_ptr<store::TraceStore> traces;
    // Whether a sink a connector record can reach is full. Unset: asked of
    // `gauges` through `resolve_routes`; neither set: never.
    executor::SinkFullCheck sink_full;
    // What the sinks that can fill up report; none until those sinks exist.
    std::shared_ptr<const executor::SinkGauges> gauges;
    executor::IntakeWaits intake_waits;
    // Who watches which nodes, shared with the runner's sampler; none: the
    // engine makes a registry of its own.
    std::shared_ptr<debug::DebugWatch> debug;
    // The OpenAPI documents http nodes validate against, filled before the
    // engine is built; none: an empty registry of its own.
    std::shared_ptr<openapi::OpenApiRegistry> openapi;
};

class PipelineExecutor final : public connector::PipelineExecutor {
public:
    // Empty routes, zeroed statistics, no lanes; invocation numbers start
    // from the current time in microseconds since the Unix epoch.
    static std::shared_ptr<PipelineExecutor> create(ExecutorParts parts);
    ~PipelineExecutor() override;

    // Replaces pipelines and routes as a whole, then lets go of the lanes of
    // keys no longer installed (they run out what they hold, re-routing it).
    void install_pipelines(executor::PipelineMap pipelines);

    // Queues a record by its exact or source-wide route, never the catch-all;
    // waits while its lane is full. Without a route the frame's
    // acknowledgement settles done.
    boost::asio::awaitable<std::expected<std::uint64_t, ExecutorError>> submit(records::Frame frame);

    // Queues a replayed or resumed record on `pipeline_key` when that serves
    // (and holds `start_node`), else on its route or the catch-all, else
    // (with a start node) on the first installed key in byte order holding
    // that node. `approval_resume`: the decided approval the approvals
    // worker resumes the record for; the frame's own marker is replaced.
    boost::asio::awaitable<std::expected<std::uint64_t, ResubmitError>> resubmit(
        records::Frame frame, std::optional<std::string> pipeline_key, std::optional<std::string> start_node,
        std::optional<std::int64_t> approval_resume = std::nullopt);

    bool contains_node(std::string_view pipeline_key, std::string_view node_id) const;

    // Refuses every later enqueue and lets go of every lane; each runs what
    // it holds, then ends. The handles let shutdown wait for them.
    std::vector<executor::LaneTask> close();

    // The lane enqueue every door ends in. Answers once the job is queued.
    boost::asio::awaitable<std::expected<std::uint64_t, ExecutorError>> enqueue(records::Frame frame,
                                                                                std::optional<std::string> start_node,
                                                                                executor::RouteKey pipeline_key);
    // The same for a thread outside the runtime (an adapter's poll thread),
    // which it blocks while the lane is full. On a thread of the runtime it
    // would wait for a lane that may need that very thread: refused there
    // (an assertion in debug builds, OnRuntimeThread otherwise).
    // With `until`, the wait for a full lane ends then: QueueFull, the job
    // dropped.
    std::expected<std::uint64_t, ExecutorError> enqueue_blocking(
        records::Frame frame, std::optional<std::string> start_node, executor::RouteKey pipeline_key,
        std::optional<std::chrono::steady_clock::time_point> until = std::nullopt);

    // Polled and injected machine records; blocks the calling poll thread
    // while a sink is full or the lane is.
    Result<void> dispatch_connector_record(core::CanonicalMachineData record, std::optional<core::Ack> ack,
                                           std::optional<std::chrono::milliseconds> lane_wait = std::nullopt) override;

    // The route of a record: exact, else source-wide, else (when allowed)
    // the catch-all.
    executor::RouteKey route(std::string_view source, std::string_view machine_id, bool with_default) const;
    // The installed table as one install left it.
    std::shared_ptr<const executor::RouteTable> routes() const;

    // The running flow's record, the deploy lock, the release management and
    // the installed webhooks.
    executor::FlowState& flow_state() { return flow_state_; }
    const executor::FlowState& flow_state() const { return flow_state_; }

    const executor::ExecutorSettings& settings() const;
    // Null when the engine keeps no traces.
    const std::shared_ptr<store::TraceStore>& trace_store() const;
    const executor::ExecutorStats& stats() const;
    executor::ExecutorStats& stats();
    executor::LastRecords& last_records() { return last_records_; }
    const executor::SinkFullCheck& sink_full() const { return sink_full_; }
    // The first full sink a record of (source, machine id) can reach, with
    // the seconds its sender should wait; none when it may enter.
    // `exact_only` (webhooks, ingest, apps) leaves the catch-all route out.
    std::optional<executor::SinkRefusal> resolve_routes(std::string_view source, std::string_view machine_id,
                                                        bool exact_only) const;
    const executor::IntakeWaits& intake_waits() const { return intake_waits_; }
    // Where the lanes run; the flow's live sessions run there too.
    const boost::asio::any_io_executor& runtime() const { return runtime_; }
    // The registry of debug watches and the channel of their events.
    const std::shared_ptr<debug::DebugWatch>& debug_watch() const { return debug_; }
    // The engine's OpenAPI registry; uploads go into it at run time.
    const std::shared_ptr<openapi::OpenApiRegistry>& openapi_registry() const { return openapi_; }
    std::uint64_t lane_capacity() const { return lane_capacity_; }
    // The lanes a key has now (0 before its first record).
    std::size_t lanes_of(std::string_view pipeline_key) const;

    // The shared-draft room, built on the first call: the draft is loaded
    // beside flow.json and a task on the runtime follows the deploys for
    // the engine's life. Later calls read the slot without a lock.
    std::shared_ptr<collab::CollabRoom> collab_room();
    // The room when some caller has built it; null otherwise.
    std::shared_ptr<collab::CollabRoom> started_collab_room() const;

private:
    std::shared_ptr<collab::CollabRoom> start_collab_room();

    explicit PipelineExecutor(ExecutorParts parts);

    // Numbers the frame, offers it to the newest-record store and picks its
    // lane; none when the engine is closed.
    std::shared_ptr<executor::LaneSender> prepare(records::Frame& frame, const std::optional<std::string>& start_node,
                                                  const executor::RouteKey& pipeline_key);
    std::expected<std::uint64_t, ExecutorError> refuse_closed(records::Frame& frame);
    std::expected<std::uint64_t, ExecutorError> sent(bool accepted, std::uint64_t invocation_id);

    std::shared_ptr<executor::ExecutorShared> core_;
    boost::asio::any_io_executor runtime_;
    std::vector<boost::asio::any_io_executor> lane_runtimes_;
    executor::SinkFullCheck sink_full_;
    std::shared_ptr<const executor::SinkGauges> gauges_;
    executor::IntakeWaits intake_waits_;
    std::shared_ptr<debug::DebugWatch> debug_;
    std::shared_ptr<openapi::OpenApiRegistry> openapi_;
    std::uint64_t lane_count_;
    std::uint64_t lane_capacity_;
    std::atomic<std::uint64_t> invocation_counter_;
    executor::LastRecords last_records_;
    executor::FlowState flow_state_;

    // The room slot: filled once under `collab_mu_`, then read through
    // `collab_ready_` alone.
    std::mutex collab_mu_;
    std::atomic<bool> collab_ready_{false};
    std::shared_ptr<collab::CollabRoom> collab_room_;

    // The lane table.
    mutable std::mutex lanes_mu_;
    std::map<std::string, std::vector<std::shared_ptr<executor::LaneSender>>, std::less<>> lanes_;
    std::vector<executor::LaneTask> lane_tasks_;
    bool closed_ = false;
    // Lanes started so far, under lanes_mu_: the next one's lane thread.
    std::size_t lanes_started_ = 0;
};

}  // namespace kelm::pipeline
