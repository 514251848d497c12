// The alert operators get when a record fails inside a flow (a node, a lane
// that threw, a record a full sink made the engine drop). Whether it alerts
// now, is counted or is dropped is the alert service's call: it installs the
// reporter at start-up; until then failures are dropped. Beside it, the
// latest failure of a node as kept between its alerts.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace kelm::pipeline::executor {

// One failure as the failing place reports it; borrowed for the report.
struct PipelineFailureEvent {
    // What happened to the record: "fail", "drop", "retry", "timeout",
    // "deadline", "step_limit", "dead_letter" or "passthrough".
    std::string_view stage;
    // The pipeline key.
    std::string_view flow;
    std::string_view node_id;
    // A node kind, or "pipeline" for a lane that threw, "sink" for a record
    // lost to a full sink, "lane" for one lost to a full lane.
    std::string_view node_kind;
    std::optional<std::string_view> source;
    std::optional<std::string_view> machine_id;
    std::string_view message;
    std::uint64_t invocation_id = 0;
};

// The latest failure of one node, owned by the node's alert window: what its
// alert's title, message and details are written from. Texts are capped so
// that a flood of failures keeps a bounded copy.
struct PipelineFailure {
    std::string outcome;
    std::string pipeline;
    std::string node_id;
    std::string node_kind;
    std::string source;
    std::string machine_id;
    std::string error;  // at most 500 characters
    std::uint64_t invocation = 0;
    bool operator==(const PipelineFailure&) const = default;

    // Everything copied whole but the error, cut to 500 characters.
    static PipelineFailure from_event(const PipelineFailureEvent& event);
    // A newer failure of the same node: outcome, invocation, error (500
    // characters), source and machine id (128 characters each) replaced;
    // pipeline, node id and kind stay those of the first failure.
    void refresh(const PipelineFailureEvent& event);
};

// Never fails toward its caller; nothing happens while no reporter is
// installed.
void report_pipeline_failure(const PipelineFailureEvent& failure);

// Process-wide; null removes it. Called on the record path of every failing
// record, from any thread: it must neither block nor throw.
using FailureReporter = void (*)(const PipelineFailureEvent& failure);
void install_failure_reporter(FailureReporter reporter);

}  // namespace kelm::pipeline::executor
