#include "api/routes/posting_document.hpp"

#include <mutex>
#include <shared_mutex>

#include "engine/deploy/flow_services.hpp"
#include "engine/executor/executor.hpp"

namespace kelm::api::routes {

std::shared_ptr<const pipeline::model::FlowDoc> posting_document(const ApiState& state,
                                                                 const pipeline::PipelineExecutor& engine) {
    auto flow = engine.flow_state().live()->flow;
    if (!flow) return nullptr;
    std::shared_ptr<const pipeline::deploy::FlowServices> services;
    {
        std::shared_lock lock(state->lock);
        if (state->engine) services = state->engine->flow_services();
    }
    if (!services || !services->packages) return flow;
    return std::make_shared<const pipeline::model::FlowDoc>(services->packages->inline_into(*flow));
}

}  // namespace kelm::api::routes
