// The live flow as the go-live gate, the go-live requests and the posting
// view read it: with the package sub-flows its pipelines were built from
// inlined beside the flow's own, so that a posting node a package brings is
// gated and listed as one the flow holds, as it runs (a package upgraded
// since the deploy runs nothing new until the next one).
#pragma once

#include <memory>

#include "flow/model/flow_doc.hpp"

namespace kelm::pipeline {
class PipelineExecutor;
}

namespace kelm::api::routes {

// Null when no flow is live.
std::shared_ptr<const pipeline::model::FlowDoc> posting_document(const pipeline::PipelineExecutor& engine);

}  // namespace kelm::api::routes
