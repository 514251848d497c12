// The run-time filter node: keeps a record on "out" while its condition
// holds and ends it with a "drop" step otherwise; the record is never
// changed. Conditions read any JSON record through the DSL record view.
#pragma once

#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "dsl/dsl_program.hpp"
#include "flow/records/pipeline_node.hpp"

namespace kelm::pipeline::nodes::filter {

class FilterNode final : public records::PipelineNode {
public:
    // `program` is the condition compiled as "when <condition>".
    FilterNode(std::string id, dsl::DslProgram program) : id_(std::move(id)), program_(std::move(program)) {}

    std::string_view kind() const override { return "filter"; }
    boost::asio::awaitable<records::NodeOutcome> process(records::Frame frame,
                                                         records::StepContext& ctx) const override;
    bool executor_timeout() const override { return true; }

private:
    std::string id_;
    dsl::DslProgram program_;
};

}  // namespace kelm::pipeline::nodes::filter
