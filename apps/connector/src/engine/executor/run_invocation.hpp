// The invocation run: walks one record through its compiled pipeline on the
// lane's task, node by node from a work queue, under the step limit, the
// invocation deadline and the nodes' time bounds, routing each outcome along
// the flow's wires. It never fails a record's caller: every failure ends in
// the record's acknowledgement, the counters, the log, alerts and the
// dead-letter queue.
#pragma once

#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "engine/executor/invocation.hpp"
#include "engine/executor/invocation_runner.hpp"

namespace kelm::pipeline::executor {

// What a flow test's run throws when a node threw: the node, and what it
// threw. Live runs pass the node's own exception on unchanged.
struct NodeThrew : std::runtime_error {
    NodeThrew(std::string node, const std::string& what) : std::runtime_error(what), node_id(std::move(node)) {}
    std::string node_id;
};

// Runs `frame` from node `start` to the end of every branch and returns the
// invocation's trace without repeated steps. A node that throws ends the run
// with the exception; every reference the run still held settles retry.
boost::asio::awaitable<std::vector<TraceEntry>> run_invocation(Frame frame, Invocation& inv, std::string start,
                                                               records::StepContext& ctx);

// Runs `frame` through `pipeline` on the calling task, from node `start`, or
// from the entry node when that is absent or not in the pipeline. Inputs are
// kept for dead letters only when the context has a store and no recorder.
boost::asio::awaitable<std::vector<TraceEntry>> run_frame_at(Frame frame,
                                                             std::shared_ptr<const CompiledPipeline> pipeline,
                                                             std::optional<std::string> start,
                                                             records::StepContext& ctx, RunServices services = {});
// The same from the entry node.
boost::asio::awaitable<std::vector<TraceEntry>> run_frame(Frame frame, std::shared_ptr<const CompiledPipeline> pipeline,
                                                          records::StepContext& ctx, RunServices services = {});

// The lanes' runner over `run_invocation`: one invocation per job, keeping
// inputs for dead letters when a store is given and the run is no flow test.
InvocationRunner make_invocation_runner(RunServices services);

}  // namespace kelm::pipeline::executor
