/*
 * Picks the live flow document, preferring the copy with package sub-flows inlined and falling
 * back to the plain flow.
 */
#include "api/routes/posting_document.hpp"

#include "engine/executor/executor.hpp"

namespace kelm::api::routes {

std::shared_ptr<const pipeline::model::FlowDoc> posting_document(const pipeline::PipelineExecutor& engine) {
    const auto live = engine.flow_state().live();
    if (!live->flow) return nullptr;
    return live->with_packages ? live->with_packages : live->flow;
}

}  // namespace kelm::api::routes
