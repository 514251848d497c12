// The run-time branch node: routes each record, unchanged, to the port of
// the first rule whose condition holds, or to "else" when none does.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "dsl/dsl_program.hpp"
#include "flow/records/pipeline_node.hpp"

namespace kelm::pipeline::nodes::branch {

class BranchNode final : public records::PipelineNode {
public:
    // `rules` are (port, condition compiled as "when <condition>") in the
    // order they are tried; `ports` are the rules' ports, then "else".
    BranchNode(std::string id, std::vector<std::pair<std::string, dsl::DslProgram>> rules,
               std::vector<std::string> ports)
        : id_(std::move(id)), rules_(std::move(rules)), ports_(std::move(ports)) {}

    std::string_view kind() const override { return "branch"; }
    std::vector<std::string> ports() const override { return ports_; }
    boost::asio::awaitable<records::NodeOutcome> process(records::Frame frame,
                                                         records::StepContext& ctx) const override;
    bool executor_timeout() const override { return true; }

private:
    std::string id_;
    std::vector<std::pair<std::string, dsl::DslProgram>> rules_;
    std::vector<std::string> ports_;
};

}  // namespace kelm::pipeline::nodes::branch
