/*
 * Hands its frame on as the only output, adding an "out" trace entry first if the frame is traced.
 */
#include "pipeline/nodes/pass/pass_node.hpp"

#include <utility>
#include <vector>

#include "core/instant.hpp"
#include "pipeline/model/trace_status.hpp"

namespace kelm::pipeline::nodes::pass {

boost::asio::awaitable<records::NodeOutcome> PassNode::process(records::Frame frame, records::StepContext&) const {
    if (frame.traced)
        frame.trace.push_back(
            records::TraceEntry{id_, "pass", "out", model::TraceStatus::Ok, core::Instant::now(), std::nullopt});
    std::vector<records::Frame> out;
    // The frame is moved from here, so the trace entry has to be added before this step.
    out.push_back(std::move(frame));
    co_return records::outcome::Continue{std::move(out)};
}

}  // namespace kelm::pipeline::nodes::pass
