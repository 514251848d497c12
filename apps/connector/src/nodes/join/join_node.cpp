/*
 * Answers every direct call of the join's step with a failure that takes over the frame's trace.
 */
#include "nodes/join/join_node.hpp"

#include <utility>

namespace kelm::pipeline::nodes::join {

boost::asio::awaitable<records::NodeOutcome> JoinNode::process(records::Frame frame, records::StepContext&) const {
    co_return records::outcome::Fail{"a join is executed by the pipeline executor, not as a plain node",
                                     std::move(frame.trace)};
}

}  // namespace kelm::pipeline::nodes::join
