/*
 * Turns frames into jobs on per-pipeline lanes and reports why when one cannot be queued. Control
 * runs from a routing step through `prepare`, which picks the lane, to a send that either suspends
 * or blocks, and the outcome is counted in the shared core. Routes live there as one immutable
 * table that an install swaps whole, while `lanes_mu_` guards the lanes, their task handles and
 * the closed flag. Neither lock is held while a send waits. Once the flag is set, `prepare` hands
 * out no lane, so later frames are refused.
 */
#include "engine/executor/executor.hpp"

#include "engine/pipelines/transform_settings.hpp"

#include <algorithm>
#include <cassert>

#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>

#include "core/instant.hpp"
#include "flow/debug/debug_watch.hpp"
#include "engine/executor/executor_shared.hpp"
#include "flow/model/lane_hash.hpp"

namespace kelm::pipeline {

using executor::ExecutorShared;
using executor::LaneSender;
using executor::RouteKey;

namespace asio = boost::asio;

// The views point at string literals, so a caller may keep them. The switch has no default case,
// so a compiler can warn when a new enumerator lacks a text; the empty text after it serves values
// outside the enum.
std::string_view executor_error_text(ExecutorError error) {
    switch (error) {
        case ExecutorError::NoRoute: return "no pipeline for the route key and no default";
        case ExecutorError::ShutDown: return "pipeline executor is shut down";
        case ExecutorError::OnRuntimeThread: return "blocking enqueue refused on a runtime thread";
        case ExecutorError::QueueFull: return "the lane stayed full";
    }
    return "";
}

namespace {

// Whether this thread is one of those running the runtime's io_context.
bool on_runtime_thread(const asio::any_io_executor& runtime) {
    using IoExecutor = asio::io_context::executor_type;
    // The runtime is type-erased, and `target` gives null unless the held type matches exactly.
    // Only a plain io_context executor and a strand around one are recognised; any other executor
    // answers false, which means "not known", not "a different thread".
    if (const auto* io = runtime.target<IoExecutor>()) return io->running_in_this_thread();
    if (const auto* strand = runtime.target<asio::strand<IoExecutor>>())
        return strand->get_inner_executor().running_in_this_thread();
    return false;
}

// Microseconds since the Unix epoch; 0 before it.
std::uint64_t invocation_epoch_us() {
    const auto us =
        std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::system_clock::now().time_since_epoch())
            .count();
    // The count is signed, so without this test a clock set before 1970 would wrap to a huge
    // unsigned number.
    return us > 0 ? static_cast<std::uint64_t>(us) : 0;
}

}  // namespace

// The constructor is private, so `std::make_shared` could not reach it.
std::shared_ptr<PipelineExecutor> PipelineExecutor::create(ExecutorParts parts) {
    return std::shared_ptr<PipelineExecutor>(new PipelineExecutor(std::move(parts)));
}

// The order of members matters here. `core_` is declared before `lane_runtimes_`, so the emptiness
// test reads the vector before it is moved away. The settings are copied into the core, not moved,
// because the lane count and capacity are still read from them afterwards.
PipelineExecutor::PipelineExecutor(ExecutorParts parts)
    : core_(std::make_shared<ExecutorShared>(parts.settings, std::move(parts.runner), std::move(parts.traces),
                                             !parts.lane_runtimes.empty())),
      runtime_(std::move(parts.runtime)),
      lane_runtimes_(std::move(parts.lane_runtimes)),
      sink_full_(std::move(parts.sink_full)),
      gauges_(std::move(parts.gauges)),
      intake_waits_(parts.intake_waits),
      debug_(parts.debug ? std::move(parts.debug) : std::make_shared<debug::DebugWatch>()),
      openapi_(parts.openapi ? std::move(parts.openapi) : std::make_shared<openapi::OpenApiRegistry>()),
      lane_count_(parts.settings.lane_count()),
      lane_capacity_(parts.settings.lane_capacity()),
      invocation_counter_(invocation_epoch_us()) {
    // Polled records are held back by the same test as the other doors, the
    // catch-all route included.
    if (!sink_full_ && gauges_)
        sink_full_ = [this](std::string_view source, std::string_view machine_id) {
            // The check holds a plain `this`, so a copy of it must not be called after the engine
            // is gone.
            return resolve_routes(source, machine_id, false).has_value();
        };
}

PipelineExecutor::~PipelineExecutor() = default;

const executor::ExecutorSettings& PipelineExecutor::settings() const {
    return core_->settings;
}
const std::shared_ptr<store::TraceStore>& PipelineExecutor::trace_store() const {
    return core_->traces;
}
const executor::ExecutorStats& PipelineExecutor::stats() const {
    return core_->stats;
}
executor::ExecutorStats& PipelineExecutor::stats() {
    return core_->stats;
}

RouteKey PipelineExecutor::route(std::string_view source, std::string_view machine_id, bool with_default) const {
    const auto routes = core_->route_table();
    return with_default ? routes->lookup_or_default(source, machine_id) : routes->lookup(source, machine_id);
}

std::shared_ptr<const executor::RouteTable> PipelineExecutor::routes() const {
    return core_->route_table();
}

// The table is swapped before lanes are dropped, so jobs re-routed by a dropped lane already meet
// the new routes. Keys present in both tables keep their lanes and whatever is queued there: going
// from {a, b} to {b, c} drops the lanes of a, leaves b alone, and c gets lanes with its first
// frame.
void PipelineExecutor::install_pipelines(executor::PipelineMap pipelines) {
    auto table = std::make_shared<const executor::RouteTable>(executor::RouteTable::build(std::move(pipelines)));
    // Keeps the replaced table alive until the function returns, so its pipelines are not
    // destroyed under the route lock.
    auto old = core_->replace_routes(table);
    std::vector<std::shared_ptr<LaneSender>> released;
    {
        std::lock_guard lock(lanes_mu_);
        for (auto it = lanes_.begin(); it != lanes_.end();) {
            if (table->pipelines.contains(it->first)) {
                ++it;
                continue;
            }
            std::ranges::move(it->second, std::back_inserter(released));
            it = lanes_.erase(it);
        }
    }
    // Senders let go outside the lock: closing a queue may wake its task.
}

std::optional<executor::SinkRefusal> PipelineExecutor::resolve_routes(std::string_view source,
                                                                      std::string_view machine_id,
                                                                      bool exact_only) const {
    // Without gauges nothing can be reported full, so every record may enter.
    if (!gauges_) return std::nullopt;
    return executor::resolve_routes(*core_->route_table(), *gauges_, source, machine_id, exact_only);
}

bool PipelineExecutor::contains_node(std::string_view pipeline_key, std::string_view node_id) const {
    const auto pipeline = core_->route_table()->pipeline(pipeline_key);
    return pipeline && pipeline->slot(node_id) != nullptr;
}

// The flag and both swaps share one lock, so no `prepare` can start a lane that the returned
// handles miss. The senders are destroyed after the lock is released, for the same reason as in
// `install_pipelines`. A second call finds nothing left and returns an empty list.
std::vector<executor::LaneTask> PipelineExecutor::close() {
    std::map<std::string, std::vector<std::shared_ptr<LaneSender>>, std::less<>> released;
    std::vector<executor::LaneTask> tasks;
    {
        std::lock_guard lock(lanes_mu_);
        closed_ = true;
        released.swap(lanes_);
        tasks.swap(lane_tasks_);
    }
    return tasks;
}

// A key's lanes are all started together, so this is either 0 or the configured lane count.
std::size_t PipelineExecutor::lanes_of(std::string_view pipeline_key) const {
    std::lock_guard lock(lanes_mu_);
    auto it = lanes_.find(pipeline_key);
    return it == lanes_.end() ? 0 : it->second.size();
}

// The key must not be null, as it is dereferenced without a test. Numbering and the newest-record
// offer come before the closed check, so even a frame that is then refused has been numbered and
// offered.
std::shared_ptr<LaneSender> PipelineExecutor::prepare(records::Frame& frame,
                                                      const std::optional<std::string>& start_node,
                                                      const RouteKey& pipeline_key) {
    // An id of 0 means "not numbered yet"; a frame that brings its own id keeps it. Adding 1 to
    // the old counter value keeps 0 from being handed out: a counter at 0 gives 1, one at 5000
    // gives 5001.
    if (frame.invocation_id == 0) frame.invocation_id = invocation_counter_.fetch_add(1) + 1;
    // Replays and frames that start at a chosen node are left out, so an old record does not pass
    // for the machine's newest.
    if (!start_node && !frame.replay_of) last_records_.offer(frame.source, frame.machine_id, frame.value);
    const auto hash = model::lane_hash(frame.source, frame.machine_id);

    std::lock_guard lock(lanes_mu_);
    if (closed_) return nullptr;
    auto it = lanes_.find(*pipeline_key);
    if (it == lanes_.end()) {
        // Handles of lanes that have ended are dropped whenever a key gets new lanes; otherwise
        // the list would grow with each deploy that changes keys.
        std::erase_if(lane_tasks_, [](const executor::LaneTask& task) { return task.finished(); });
        std::vector<std::shared_ptr<LaneSender>> senders;
        senders.reserve(lane_count_);
        // The turn counter runs on across pipelines. With two lane threads and three lanes per
        // key, the first key's lanes land on threads 0, 1, 0 and the next key's on 1, 0, 1.
        for (std::uint64_t i = 0; i < lane_count_; ++i) {
            // Lanes take the lane threads in turn, so that the first lanes
            // of many pipelines do not crowd one thread.
            const auto& where =
                lane_runtimes_.empty() ? runtime_ : lane_runtimes_[lanes_started_++ % lane_runtimes_.size()];
            // The lane receives the shared core, not this handle.
            auto lane = executor::start_lane(core_, where, lane_capacity_);
            senders.push_back(std::move(lane.sender));
            lane_tasks_.push_back(std::move(lane.task));
        }
        it = lanes_.emplace(*pipeline_key, std::move(senders)).first;
    }
    // The same source and machine id give the same index for as long as the key keeps its lanes,
    // which keeps one machine's records in one queue. With 4 lanes, a hash of 10 picks lane 2. The
    // lane count must be at least 1 for the modulo.
    return it->second[hash % it->second.size()];
}

// Runs before any job exists, so the queue depth has not been raised and is not lowered here. The
// frame still owns its acknowledgement, which is settled as retry.
std::expected<std::uint64_t, ExecutorError> PipelineExecutor::refuse_closed(records::Frame& frame) {
    core_->stats.rejected_closed.fetch_add(1, std::memory_order_relaxed);
    executor::engine_drops().fetch_add(1, std::memory_order_relaxed);
    if (frame.ack) frame.ack->settle(core::AckOutcome::Retry);
    return std::unexpected(ExecutorError::ShutDown);
}

// Expects the caller to have raised the queue depth already: an accepted job leaves it raised, a
// refused one takes it back.
std::expected<std::uint64_t, ExecutorError> PipelineExecutor::sent(bool accepted, std::uint64_t invocation_id) {
    auto& stats = core_->stats;
    if (accepted) {
        stats.enqueued.fetch_add(1, std::memory_order_relaxed);
        return invocation_id;
    }
    // The lane's task is gone; the job (and its acknowledgement, as retry)
    // went with it.
    stats.queue_depth.fetch_sub(1, std::memory_order_relaxed);
    stats.rejected_closed.fetch_add(1, std::memory_order_relaxed);
    executor::engine_drops().fetch_add(1, std::memory_order_relaxed);
    return std::unexpected(ExecutorError::ShutDown);
}

asio::awaitable<std::expected<std::uint64_t, ExecutorError>> PipelineExecutor::enqueue(
    records::Frame frame, std::optional<std::string> start_node, RouteKey pipeline_key) {
    auto sender = prepare(frame, start_node, pipeline_key);
    if (!sender) co_return refuse_closed(frame);
    const auto id = frame.invocation_id;
    // Counted before the send, because the lane may take the job before a later increment would
    // run. The id was copied first since the frame is moved into the job.
    core_->stats.queue_depth.fetch_add(1, std::memory_order_relaxed);
    // Named, not a temporary: GCC 12 mis-moves class temporaries handed by
    // value to a coroutine inside a co_await expression.
    executor::LaneJob job{std::move(frame), std::move(start_node), std::move(pipeline_key)};
    const bool accepted = co_await sender->queue().send(std::move(job));
    co_return sent(accepted, id);
}

std::expected<std::uint64_t, ExecutorError> PipelineExecutor::enqueue_blocking(
    records::Frame frame, std::optional<std::string> start_node, RouteKey pipeline_key,
    std::optional<std::chrono::steady_clock::time_point> until) {
    // Tested before `prepare`, so a refused call uses up no invocation number and starts no lane.
    if (on_runtime_thread(runtime_) || std::ranges::any_of(lane_runtimes_, on_runtime_thread)) {
        assert(false && "enqueue_blocking called on a runtime thread: await enqueue instead");
        if (frame.ack) frame.ack->settle(core::AckOutcome::Retry);
        return std::unexpected(ExecutorError::OnRuntimeThread);
    }
    auto sender = prepare(frame, start_node, pipeline_key);
    if (!sender) return refuse_closed(frame);
    const auto id = frame.invocation_id;
    core_->stats.queue_depth.fetch_add(1, std::memory_order_relaxed);
    const bool accepted = sender->queue().send_blocking(
        executor::LaneJob{std::move(frame), std::move(start_node), std::move(pipeline_key)}, until);
    // The send answers only yes or no, so the clock tells the cases apart: a refusal at or past
    // `until` counts as a full lane, an earlier one as a closed lane. The full case counts as a
    // drop but not as `rejected_closed`.
    if (!accepted && until && std::chrono::steady_clock::now() >= *until) {
        core_->stats.queue_depth.fetch_sub(1, std::memory_order_relaxed);
        executor::engine_drops().fetch_add(1, std::memory_order_relaxed);
        return std::unexpected(ExecutorError::QueueFull);
    }
    return sent(accepted, id);
}

asio::awaitable<std::expected<std::uint64_t, ExecutorError>> PipelineExecutor::submit(records::Frame frame) {
    auto key = route(frame.source, frame.machine_id, false);
    if (!key) {
        // Settled as done, not retry: a record without a route is finished with, whereas a
        // shutdown asks for it again.
        if (frame.ack) frame.ack->settle(core::AckOutcome::Done);
        co_return std::unexpected(ExecutorError::NoRoute);
    }
    std::optional<std::string> no_start;
    co_return co_await enqueue(std::move(frame), std::move(no_start), std::move(key));
}

asio::awaitable<std::expected<std::uint64_t, ResubmitError>> PipelineExecutor::resubmit(
    records::Frame frame, std::optional<std::string> pipeline_key, std::optional<std::string> start_node,
    std::optional<std::int64_t> approval_resume) {
    frame.approval_resume = approval_resume ? records::ApprovalResume(*approval_resume) : records::ApprovalResume();
    RouteKey chosen;
    {
        // One table for the whole choice.
        const auto routes = core_->route_table();
        // Dereferences `start_node`, so it may be called only when one was given; `serves` tests
        // that first.
        auto holds_start = [&](const executor::CompiledPipeline& pipeline) {
            return pipeline.may_start_at(*start_node, approval_resume.has_value());
        };
        auto serves = [&](std::string_view key) {
            const auto pipeline = routes->pipeline(key);
            return pipeline && (!start_node || holds_start(*pipeline));
        };
        // Tried in order: the named key, the record's own route, then a scan that needs a start
        // node. If a is named but lacks the node, the route leads to b which lacks it too, and c
        // and d both hold it, c is chosen. The key is copied or shared, so it outlives the table.
        if (pipeline_key && serves(*pipeline_key)) {
            chosen = std::make_shared<const std::string>(*pipeline_key);
        } else if (auto routed = routes->lookup_or_default(frame.source, frame.machine_id); routed && serves(*routed)) {
            chosen = std::move(routed);
        } else if (start_node) {
            for (const auto& [key, pipeline] : routes->pipelines) {
                if (holds_start(*pipeline)) {
                    chosen = std::make_shared<const std::string>(key);
                    break;
                }
            }
        }
        // Only the chosen pipeline is checked; a partly reached join ends the call instead of
        // moving on to another pipeline.
        if (chosen && start_node) {
            const auto pipeline = routes->pipeline(*chosen);
            if (auto join = pipeline ? pipeline->join_reached_in_part(*start_node) : std::nullopt)
                co_return std::unexpected(ResubmitError{ResubmitError::Kind::JoinStart, *start_node, std::move(*join)});
        }
    }
    if (!chosen) {
        if (start_node) co_return std::unexpected(ResubmitError{ResubmitError::Kind::NodeNotDeployed, *start_node});
        co_return std::unexpected(ResubmitError{ResubmitError::Kind::NoRoute, {}});
    }
    // The table was released with the block above, so waiting on a full lane does not keep
    // replaced pipelines alive. `enqueue` fails only with ShutDown, so one error kind covers its
    // refusals.
    auto queued = co_await enqueue(std::move(frame), std::move(start_node), std::move(chosen));
    if (!queued) co_return std::unexpected(ResubmitError{ResubmitError::Kind::ShutDown, {}});
    co_return *queued;
}

Result<void> PipelineExecutor::dispatch_connector_record(core::CanonicalMachineData record,
                                                         std::optional<core::Ack> ack,
                                                         std::optional<std::chrono::milliseconds> lane_wait) {
    return executor::dispatch_connector_record(*this, std::move(record), std::move(ack), lane_wait);
}

}  // namespace kelm::pipeline

namespace kelm::pipeline::executor {

// The time and memory limits sit outside the optional `executor` section, so they are carried over
// even when that section is absent.
ExecutorSettings executor_settings_from(const TransformConfig& transform) {
    ExecutorSettings settings;
    if (transform.executor) settings.executor = *transform.executor;
    settings.node_timeout_ms = transform.timeout_ms;
    settings.memory_limit_mb = transform.memory_limit_mb;
    return settings;
}

}  // namespace kelm::pipeline::executor
