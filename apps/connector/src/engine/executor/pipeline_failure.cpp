#include "engine/executor/pipeline_failure.hpp"

#include <fmt/format.h>

#include "core/alert.hpp"
#include "core/char_cut.hpp"

namespace kelm::pipeline::executor {

namespace {

constexpr std::size_t kErrorChars = 500;
constexpr std::size_t kOriginChars = 128;

std::string cut(std::string_view text, std::size_t max_chars) {
    return std::string(core::truncate_chars(text, max_chars));
}

}  // namespace

PipelineFailure PipelineFailure::from_event(const PipelineFailureEvent& event) {
    return PipelineFailure{
        .outcome = std::string(event.stage),
        .pipeline = std::string(event.flow),
        .node_id = std::string(event.node_id),
        .node_kind = std::string(event.node_kind),
        .source = std::string(event.source.value_or("")),
        .machine_id = std::string(event.machine_id.value_or("")),
        .error = cut(event.message, kErrorChars),
        .invocation = event.invocation_id,
    };
}

void PipelineFailure::refresh(const PipelineFailureEvent& event) {
    outcome = event.stage;
    invocation = event.invocation_id;
    error = cut(event.message, kErrorChars);
    source = cut(event.source.value_or(""), kOriginChars);
    machine_id = cut(event.machine_id.value_or(""), kOriginChars);
}

void report_pipeline_failure(const PipelineFailureEvent& failure) {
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
    if (failure.source) alert.details.emplace_back("source", std::string(*failure.source));
    if (failure.machine_id) alert.details.emplace_back("machine_id", std::string(*failure.machine_id));
    core::emit_alert(std::move(alert));
}

}  // namespace kelm::pipeline::executor
