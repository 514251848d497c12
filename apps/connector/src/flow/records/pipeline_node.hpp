// The contract every node of a compiled pipeline meets. The executor knows
// nothing of what a node does: it asks its kind and ports, decides how long
// it may take, hands it the record and acts on the one outcome it returns.
// Node objects are built once per deployed flow and shared read-only by every
// lane, so `process` must be safe to call from several threads at once and
// keeps no state between records.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "core/ack.hpp"
#include "flow/records/node_outcome.hpp"

namespace kelm::pipeline::store {
class DeadLetterStore;
}

namespace kelm::pipeline::nodes::join {
struct JoinNodeSpec;
}

namespace kelm::pipeline::records {

// The flow test's recorder of per-step samples and outputs; a step runs
// against it instead of performing side effects.
class TestRecorder;

// The executor's bounds, the same for every step.
struct ExecutorLimits {
    std::uint64_t total_deadline_ms = 30000;
    std::uint64_t max_node_steps = 10000;
    // The bound of a step whose node asks the executor to bound it and names
    // no timeout of its own.
    std::uint64_t default_node_timeout_ms = 100;
    // The bound a sink node puts on its own delivery.
    std::uint64_t sink_timeout_ms = 5000;
};

// What every step of one invocation is handed.
struct StepContext {
    std::chrono::steady_clock::time_point deadline;
    ExecutorLimits limits;
    std::atomic<std::uint64_t> steps{0};
    store::DeadLetterStore* dead_letters = nullptr;
    TestRecorder* recorder = nullptr;
    // The key of the pipeline the record runs in (empty outside the lanes).
    std::string pipeline;
    // The acknowledgement of the record the running step works on, lent by
    // the executor for that step only (none when the record has none). A
    // node whose work is confirmed later takes a part of it before its
    // first wait and keeps the part, not this pointer.
    const core::Ack* record_ack = nullptr;
    // The run is a lane's, on the one thread that lane lives on: a node may
    // do bounded work of its own here (a script under its time limit)
    // rather than hand it to a thread of its own and wait, and what it
    // keeps per thread is kept per lane (and so per machine).
    bool on_lane = false;
};

class PipelineNode {
public:
    virtual ~PipelineNode() = default;

    // The kind name ("filter"), also used in traces, alerts and statistics.
    virtual std::string_view kind() const = 0;
    // The output ports the node emits on; the flow's wires attach to these.
    virtual std::vector<std::string> ports() const { return {"out"}; }
    // Runs the node on one record, which it owns from here on.
    virtual boost::asio::awaitable<NodeOutcome> process(Frame frame, StepContext& ctx) const = 0;
    // The node's own bound, used only when `executor_timeout`.
    virtual std::optional<std::chrono::milliseconds> timeout() const { return std::nullopt; }
    // The executor bounds the step: by `timeout`, else the default node
    // timeout. Otherwise only the invocation deadline bounds it.
    virtual bool executor_timeout() const { return false; }
    // No bound at all (asked before `executor_timeout`).
    virtual bool untimed() const { return false; }
    // A per-node handle from the flow's run-time loader, given before the
    // pipeline is shared; kinds that need none let it go.
    virtual void attach(std::shared_ptr<void> handle) { (void)handle; }
    // Only the join node answers: the executor buffers its arrivals and
    // fires it itself.
    virtual const nodes::join::JoinNodeSpec* as_join() const { return nullptr; }
};

}  // namespace kelm::pipeline::records
