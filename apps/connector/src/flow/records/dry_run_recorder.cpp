/*
 * Collects the writes and unwired records of a test run in two lists, each under its own mutex,
 * and merges them into one JSON array. The view reads the lists one after the other, so it is a
 * single consistent picture only once recording has ended.
 */
#include "flow/records/dry_run_recorder.hpp"

#include <utility>

namespace kelm::pipeline::records {

void TestRecorder::record_sink_effect(std::string_view node_id, std::string_view sink, nlohmann::json record) {
    // Built before locking, so the string copies do not hold up other recording threads.
    SinkEffect effect{std::string(node_id), std::string(sink), std::move(record)};
    std::lock_guard lock(effects_mu_);
    effects_.push_back(std::move(effect));
}

void TestRecorder::record_terminal_output(std::string_view node_id, nlohmann::json record) {
    TerminalOutput output{std::string(node_id), std::move(record)};
    std::lock_guard lock(outputs_mu_);
    outputs_.push_back(std::move(output));
}

std::vector<SinkEffect> TestRecorder::sink_effects() const {
    std::lock_guard lock(effects_mu_);
    // The copy is finished before the lock is released.
    return effects_;
}

std::vector<TerminalOutput> TestRecorder::terminal_outputs() const {
    std::lock_guard lock(outputs_mu_);
    return outputs_;
}

nlohmann::json sink_effects_view(const TestRecorder& recorder) {
    nlohmann::json list = nlohmann::json::array();
    // The getter returns a copy that lives through the loop, so moving from its elements leaves
    // the recorder intact.
    for (auto& effect : recorder.sink_effects()) {
        list.push_back({{"node_id", std::move(effect.node_id)},
                        {"sink", std::move(effect.sink)},
                        {"record", std::move(effect.record)}});
    }
    for (auto& output : recorder.terminal_outputs()) {
        list.push_back({{"node_id", std::move(output.node_id)},
                        {"sink", std::string(kTerminalOutputSink)},
                        {"record", std::move(output.record)}});
    }
    return list;
}

}  // namespace kelm::pipeline::records
