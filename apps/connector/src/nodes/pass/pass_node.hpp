// The run-time pass node: hands every record on unchanged by "out". A route's
// entry (its source) and the flow-only link and sub-flow kinds run as one.
#pragma once

#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "flow/records/pipeline_node.hpp"

namespace kelm::pipeline::nodes::pass {

class PassNode final : public records::PipelineNode {
public:
    explicit PassNode(std::string id) : id_(std::move(id)) {}

    std::string_view kind() const override { return "pass"; }
    boost::asio::awaitable<records::NodeOutcome> process(records::Frame frame,
                                                         records::StepContext& ctx) const override;
    // Nothing here can hang, so the executor never bounds it.
    bool executor_timeout() const override { return true; }
    bool untimed() const override { return true; }

private:
    std::string id_;
};

}  // namespace kelm::pipeline::nodes::pass
