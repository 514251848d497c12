/*
 * Builds a warning alert from a failure and hands it to the process-wide alert door. The views of
 * the failure are copied into strings, so the alert does not depend on the caller's buffers.
 */
#include "pipeline/executor/pipeline_failure.hpp"

#include <fmt/format.h>

#include "core/alert.hpp"

namespace kelm::pipeline::executor {

void report_pipeline_failure(const PipelineFailure& failure) {
    auto alert = core::Alert::make("warning", "pipeline_failure",
                                   fmt::format("pipeline '{}' failed at node '{}'", failure.flow, failure.node_id),
                                   std::string(failure.message));
    alert.details = {
        {"stage", std::string(failure.stage)},
        {"flow", std::string(failure.flow)},
        {"node_id", std::string(failure.node_id)},
        {"node_kind", std::string(failure.node_kind)},
        {"invocation_id", std::to_string(failure.invocation_id)},
    };
    // Source and machine are optional; an absent one leaves its key out instead of adding an empty
    // value.
    if (failure.source) alert.details.emplace_back("source", std::string(*failure.source));
    if (failure.machine_id) alert.details.emplace_back("machine_id", std::string(*failure.machine_id));
    core::emit_alert(std::move(alert));
}

}  // namespace kelm::pipeline::executor
