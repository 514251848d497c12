// The live flow as the go-live gate, the go-live requests and the posting
// view read it: with the installed packages' sub-flows inlined beside the
// flow's own, so that a posting node a package brings is gated and listed
// as one the flow holds.
#pragma once

#include <memory>

#include "api/api_state.hpp"
#include "flow/model/flow_doc.hpp"

namespace kelm::pipeline {
class PipelineExecutor;
}

namespace kelm::api::routes {

// Null when no flow is live.
std::shared_ptr<const pipeline::model::FlowDoc> posting_document(const ApiState& state,
                                                                 const pipeline::PipelineExecutor& engine);

}  // namespace kelm::api::routes
