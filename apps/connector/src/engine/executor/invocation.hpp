// One record's run through one compiled pipeline: the queue of pending
// deliveries, the trace gathered from frames whose path ended, forks and
// join arrivals, the steps that may have to be undone and the settlements
// held back until the run ends. An invocation belongs to the one lane task
// that runs it and takes no lock.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <tuple>
#include <unordered_map>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "core/ack.hpp"
#include "engine/executor/compiled_pipeline.hpp"
#include "engine/executor/invocation_stats.hpp"
#include "flow/records/frame.hpp"
#include "flow/records/pipeline_node.hpp"

namespace kelm::pipeline::model {
class DebugSampler;
}

namespace kelm::pipeline::executor {

using records::Frame;
using records::TraceEntry;
using Verdict = core::AckOutcome;
using SteadyTime = std::chrono::steady_clock::time_point;

// One fork a branch belongs to and its place among the fork's branches.
struct ForkEntry {
    std::uint64_t fork_id = 0;
    std::uint32_t branch = 0;
    bool operator==(const ForkEntry&) const = default;
};
// Innermost last.
using ForkStack = std::vector<ForkEntry>;

// What a join that fired hands its own step instead of running the node:
// the merged record (the item's frame), or why it failed.
struct JoinResult {
    enum class Kind { Merged, Failed, TimedOut };
    Kind kind = Kind::Merged;
    std::string message;
};

struct WorkItem {
    Frame frame;
    std::optional<JoinResult> precomputed;
    ForkStack forks;
    std::string target;
    std::string from;
    // Runs an undo step or something downstream of one.
    bool undo = false;
};

struct JoinArrival {
    // Its fork stack without the fork the join closes.
    Frame frame;
    ForkStack forks;
    std::optional<core::Ack> ack;
    std::string from;
    std::uint32_t branch = 0;
};

// Frames waiting at one join for the other branches of their fork; undo
// runs join apart from ordinary ones.
struct PendingJoin {
    std::string node_id;
    std::uint64_t fork_id = 0;
    bool undo = false;
    std::vector<JoinArrival> arrivals;
};

// A frame a node with an undo target emitted, kept until the run ends in
// case a later step fails.
struct CompletedStep {
    Frame frame;
    std::string node_id;
    std::string compensate;
};

struct DeferredSettlement {
    std::optional<core::Ack> ack;
    Verdict verdict = Verdict::Done;
};

// Whom a run reports to; each may be absent.
struct RunServices {
    std::shared_ptr<InvocationStats> stats;
    // Stays empty in the service until the insight store exists: runs and
    // node calls are not recorded.
    std::shared_ptr<InsightRecorder> insight;
    std::shared_ptr<model::DebugSampler> debug;
    // The sampler of one invocation of a record (source, machine id), asked
    // when the invocation starts; it answers none while nobody watches, so
    // that the run builds no debug payloads. Takes the place of `debug`.
    std::function<std::shared_ptr<model::DebugSampler>(std::string_view source, std::string_view machine_id)> debug_for;
};

// The input of a step as the dead-letter queue would keep it.
struct LetterCopy {
    records::SharedValue value;
    std::optional<records::SharedValue> origin;
    std::optional<std::int64_t> replay_of;
    core::Instant frame_ts;
};

// One failed step, as the step hands it over.
struct StepFailure {
    std::optional<core::Ack> ack;
    // Kept only when the node's "error" port is wired.
    std::optional<Frame> error_copy;
    // Kept only when the invocation keeps inputs.
    std::optional<LetterCopy> letter;
    std::string node_id;
    std::string kind;
    // "fail", "retry" or "timeout".
    std::string_view stage;
    std::string message;
    ForkStack forks;
    // Failed for "fail", retry otherwise.
    Verdict verdict = Verdict::Failed;
    bool undo = false;
};

struct ForkOpening {
    bool opened = false;
    std::uint64_t fork_id = 0;
};

class Invocation {
public:
    Invocation(std::shared_ptr<const CompiledPipeline> pipeline, std::string source, std::string machine_id,
               std::uint64_t id, RunServices services, bool keep_inputs);

    // A fork only where a join could use it: two or more deliveries, or a
    // map's deliveries, in a pipeline that has a join.
    ForkOpening open_fork(std::uint64_t fanout, bool from_map = false);

    // One item per target in wire order, every target but the last with a
    // clone of the frame. Ordinary items go to the back of the queue; undo
    // items to the front, the first target first, so an undo chain runs to
    // its end before anything queued earlier. `branch` counts on across the
    // ports of one step.
    void enqueue_edges(std::string_view from, const std::vector<std::string>& targets, Frame&& frame,
                       const ForkStack& parent, ForkOpening fork, std::uint32_t& branch, bool undo);

    // Ends every queued item and waiting join arrival with `verdict`, their
    // trails kept; with `keep_undo`, undo items and undo joins stay.
    void settle(Verdict verdict, bool keep_undo);

    // The end of the run: the flow run filed, held-back settlements released
    // in order, and the trace without repeated steps (same node, port, time
    // and status; the first stays).
    std::vector<TraceEntry> complete() &&;

    // What a failed step means for the record: its "error" port when that
    // takes it; else counting, an alert, a dead letter (permanent failures),
    // aborting its forks and undoing the record's completed steps. A
    // permanent failure settles failed only once its letter is stored; a
    // refused letter settles it retry.
    boost::asio::awaitable<void> fail_step(StepFailure failure, const records::StepContext& ctx);

    // A frame reached a join: it waits there for its fork's other branches.
    void add_join_arrival(WorkItem item, std::optional<core::Ack> ack);
    // When the queue is empty: fires the waiting join of the innermost fork,
    // pushing its step; false when no join waits.
    bool fire_next_join();

    // A frame's path ended: its trail joins the invocation's trace.
    void keep_trail(std::vector<TraceEntry> trail);

    const CompiledPipeline& pipeline() const { return *pipeline_; }
    const std::shared_ptr<const CompiledPipeline>& pipeline_ptr() const { return pipeline_; }
    const RunServices& services() const { return services_; }
    InvocationStats* stats() const { return services_.stats.get(); }

    std::string source;
    std::string machine_id;
    std::uint64_t id = 0;
    // Keep each node's input for the dead-letter queue.
    bool keep_inputs = false;
    SteadyTime started;

    std::deque<WorkItem> queue;
    std::vector<TraceEntry> trace;
    // The steps `trace` holds (node, port, time, status): each branch of a
    // fan-out ends with the whole trail before it, kept only once.
    std::set<std::tuple<std::string, std::string, core::Instant, std::uint8_t>> trace_steps;
    std::vector<CompletedStep> completed;
    std::vector<DeferredSettlement> deferred;
    std::vector<PendingJoin> joins;
    std::set<std::uint64_t> aborted_forks;
    std::unordered_map<std::uint64_t, SteadyTime> fork_started;
    std::uint64_t fork_counter = 0;
    // Failures that end the record for good, and those that ask for a
    // redelivery; together they set the run's outcome.
    std::uint32_t failures = 0;
    std::uint32_t retries = 0;
    // Parts of the acknowledgements made for a record that came without one,
    // so that a node's settle hook hears how it ended: the branches of a
    // join but the first, and work an abort throws away, settle their own
    // parts as done, trusting the record's acknowledgement to carry its
    // outcome. Settled with the run's outcome when it completes.
    std::vector<core::Ack> outcome_parts;

private:
    std::shared_ptr<const CompiledPipeline> pipeline_;
    RunServices services_;
};

// Microseconds since `start`, saturating.
std::uint64_t micros_since(SteadyTime start);

// The trace without repeated steps: same node, port, time and status.
std::vector<TraceEntry> without_repeated_steps(std::vector<TraceEntry> entries);

}  // namespace kelm::pipeline::executor
