// The run-time validate node: checks a record, or part of it, against the
// JSON Schema of one catalogue event type. The type is looked up for every
// record, so an edited type applies to running flows at once.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "events/event_catalogue.hpp"
#include "nodes/validate/validate_node_spec.hpp"
#include "flow/records/pipeline_node.hpp"

namespace kelm::pipeline::nodes::validate {

class ValidateNode final : public records::PipelineNode {
public:
    ValidateNode(ValidateNodeSpec spec, std::shared_ptr<events::EventCatalogue> catalogue)
        : spec_(std::move(spec)), catalogue_(std::move(catalogue)) {}

    std::string_view kind() const override { return "validate"; }
    boost::asio::awaitable<records::NodeOutcome> process(records::Frame frame,
                                                         records::StepContext& ctx) const override;
    bool executor_timeout() const override { return true; }
    // The step never waits, so the engine runs it without a timer.
    bool untimed() const override { return true; }

private:
    ValidateNodeSpec spec_;
    std::shared_ptr<events::EventCatalogue> catalogue_;
};

// An envelope of the node's type that carries no `data` member.
std::string envelope_has_no_data_error();

}  // namespace kelm::pipeline::nodes::validate
