/*
 * Copies borrowed failure events into owned records and hands events to one process-wide reporter,
 * called directly on the reporting thread. The reporter sits in a single atomic pointer, so
 * reporting takes no lock.
 */
#include "engine/executor/pipeline_failure.hpp"

#include <atomic>

#include "core/char_cut.hpp"

namespace kelm::pipeline::executor {

namespace {

constexpr std::size_t kErrorChars = 500;
constexpr std::size_t kOriginChars = 128;

std::string cut(std::string_view text, std::size_t max_chars) {
    return std::string(core::truncate_chars(text, max_chars));
}

// Built on first use, so it is ready even for a call made during static initialization.
std::atomic<FailureReporter>& failure_reporter_slot() {
    static std::atomic<FailureReporter> slot{nullptr};
    return slot;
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
    // An event without a source or machine id empties the stored text instead of keeping the
    // earlier record's.
    source = cut(event.source.value_or(""), kOriginChars);
    machine_id = cut(event.machine_id.value_or(""), kOriginChars);
}

void report_pipeline_failure(const PipelineFailureEvent& failure) {
    // Loaded once, so the pointer tested is the pointer called even if another thread removes the
    // reporter in between.
    if (const auto reporter = failure_reporter_slot().load(std::memory_order_acquire)) reporter(failure);
}

void install_failure_reporter(FailureReporter reporter) {
    failure_reporter_slot().store(reporter, std::memory_order_release);
}

}  // namespace kelm::pipeline::executor
