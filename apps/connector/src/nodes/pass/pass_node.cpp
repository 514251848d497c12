/*
 * Passes a record through as the single frame of a Continue outcome, adding only a trace step.
 */
#include "nodes/pass/pass_node.hpp"

#include <utility>
#include <vector>

#include "flow/model/trace_status.hpp"
#include "flow/records/trace_step.hpp"

namespace kelm::pipeline::nodes::pass {

boost::asio::awaitable<records::NodeOutcome> PassNode::process(records::Frame frame, records::StepContext&) const {
    // The step must be traced before the frame is moved into the outcome.
    records::trace_node_step(frame, id_, "pass", "out", model::TraceStatus::Ok);
    std::vector<records::Frame> out;
    out.push_back(std::move(frame));
    co_return records::outcome::Continue{std::move(out)};
}

}  // namespace kelm::pipeline::nodes::pass
