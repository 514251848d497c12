// The run-time verify node: hands a scanned code (and its optional printer,
// line and scanner scope) to line assurance and puts the verdict on the
// record as `verify_result`; `fail_on` names verdicts that fail instead.
#pragma once

#include <functional>
#include <memory>
#include <string_view>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "nodes/verify/verify_node_spec.hpp"
#include "flow/records/pipeline_node.hpp"

namespace kelm::printer {
class LineAssurance;
}

namespace kelm::pipeline::nodes::printing {

// The running line assurance, or null.
using AssuranceLookup = std::function<std::shared_ptr<kelm::printer::LineAssurance>()>;
// Line assurance of the running printer registry, when it is on.
AssuranceLookup running_line_assurance();

class VerifyNode final : public records::PipelineNode {
public:
    // `blocking`: the pool the scan runs on; unset: on the caller's thread.
    VerifyNode(verify::VerifyNodeSpec spec, AssuranceLookup assurance = running_line_assurance(),
               boost::asio::any_io_executor blocking = {});

    std::string_view kind() const override { return "verify"; }
    boost::asio::awaitable<records::NodeOutcome> process(records::Frame frame,
                                                         records::StepContext& ctx) const override;
    // The scan may wait on the assurance store: bounded by the node timeout.
    bool executor_timeout() const override { return true; }

private:
    verify::VerifyNodeSpec spec_;
    AssuranceLookup assurance_;
    boost::asio::any_io_executor blocking_;
};

}  // namespace kelm::pipeline::nodes::printing
