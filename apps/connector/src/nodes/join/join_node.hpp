// The run-time join node. The engine does the joining: it buffers the
// branches that reach the node and fires the merge itself, reading the
// settings through `as_join`. A frame handed to the node's own step is a
// wiring fault of the engine, and fails.
#pragma once

#include <string_view>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "nodes/join/join_node_spec.hpp"
#include "flow/records/pipeline_node.hpp"

namespace kelm::pipeline::nodes::join {

class JoinNode final : public records::PipelineNode {
public:
    // `spec` has passed `check_join_node`; the engine reads it when the join
    // fires.
    explicit JoinNode(JoinNodeSpec spec) : spec_(std::move(spec)) {}

    std::string_view kind() const override { return "join"; }
    boost::asio::awaitable<records::NodeOutcome> process(records::Frame frame,
                                                         records::StepContext& ctx) const override;
    // Its step never waits: the waiting is the engine's.
    bool executor_timeout() const override { return true; }
    bool untimed() const override { return true; }
    const JoinNodeSpec* as_join() const override { return &spec_; }

private:
    JoinNodeSpec spec_;
};

}  // namespace kelm::pipeline::nodes::join
