// What a flow test run records instead of doing: every step a node took,
// every write a node would have made (a sink's delivery, an outbound request,
// printer jobs) and every record that left the flow without a wire. Nodes
// reach it through their step context; the engine fills the steps and the
// unwired outputs. Each list has its own lock: branches of one record may
// record from different steps of the same run.
#pragma once

#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "flow/model/node_step.hpp"

namespace kelm::pipeline::records {

// One write a node would have made. `sink` is the target's word ("sink",
// "sql", "printer", ...); `record` what it would have written.
struct SinkEffect {
    std::string node_id;
    std::string sink;
    nlohmann::json record;
    bool operator==(const SinkEffect&) const = default;
};

// A record that left the flow by a port without wires, and the node it left.
struct TerminalOutput {
    std::string node_id;
    nlohmann::json record;
    bool operator==(const TerminalOutput&) const = default;
};

class TestRecorder {
public:
    // The step samples, in the order the steps reached the log.
    model::TestStepLog& steps() { return steps_; }
    const model::TestStepLog& steps() const { return steps_; }

    void record_sink_effect(std::string_view node_id, std::string_view sink, nlohmann::json record);
    void record_terminal_output(std::string_view node_id, nlohmann::json record);

    std::vector<SinkEffect> sink_effects() const;
    std::vector<TerminalOutput> terminal_outputs() const;

private:
    model::TestStepLog steps_;
    mutable std::mutex effects_mu_;
    std::vector<SinkEffect> effects_;
    mutable std::mutex outputs_mu_;
    std::vector<TerminalOutput> outputs_;
};

// The sink word a record that left the flow without a wire is listed under.
inline constexpr std::string_view kTerminalOutputSink = "output";

// The `sink_effects` list of a test result: one object per write with
// `node_id`, `sink` and `record`, the nodes' writes in the order they were
// made (a printer's names its printers and jobs), then the records that left
// the flow without a wire under the sink word "output".
nlohmann::json sink_effects_view(const TestRecorder& recorder);

}  // namespace kelm::pipeline::records
