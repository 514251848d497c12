// The flow test: one record run through one source of a flow document,
// usually an undeployed draft, with no side effect at all. Nodes record what
// they would have written instead of writing it; the answer is what each
// step did and what the sinks would have received. It never enters a lane:
// it neither waits behind nor delays live records.
#pragma once

#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "engine/check/flow_check.hpp"
#include "engine/compile/node_builders.hpp"
#include "engine/executor/executor.hpp"
#include "engine/flow_test/dry_run_record.hpp"
#include "flow/model/node_step.hpp"

namespace kelm::pipeline::flow_test {

struct FlowTestResult {
    // The record the test ran on, with the webhook sample added where one was.
    nlohmann::json record_used;
    // One per step, in the order the steps ran.
    std::vector<model::TestStep> steps;
    // What the sinks would have received (`sink_effects_view`).
    nlohmann::json sink_effects;
};

struct FlowTestContext {
    // Its newest-record store is read and its limits bound the run.
    std::shared_ptr<PipelineExecutor> executor;
    compile::NodeBuilders builders;
    // Where the pipeline is compiled; none: on the calling task.
    boost::asio::any_io_executor blocking;
    // Resolves the webhook secrets of the document's checks.
    check::FlowCheckEnv check_env;
    PollSample poll_sample;
};

// Runs `record` (or, without one, the record chosen for the source) from the
// source node `source_id` of `doc`. Node failures are steps, not refusals.
boost::asio::awaitable<Refusable<FlowTestResult>> run_flow_test(const FlowTestContext& context,
                                                                const model::FlowDoc& doc, std::string_view source_id,
                                                                std::optional<nlohmann::json> record);

}  // namespace kelm::pipeline::flow_test
