// What a node step leaves behind besides the trace: the node's live
// statistics and last error, the step record of a dry run, and the debug
// sample people watching the node see when a step fails.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace kelm::pipeline::model {

// The longest last error a node keeps, in bytes, before "…" is added.
inline constexpr std::size_t kLastErrorMaxBytes = 300;

// One step of a dry run, as the flow test reports it.
struct TestStep {
    std::string node_id;
    // "ok", "drop", "error" or "fail".
    std::string status;
    std::optional<nlohmann::json> input;
    std::optional<nlohmann::json> output;
    // Empty when the step did not fail.
    std::string error;
    std::uint64_t duration_us = 0;
};

// The step list of one dry run, shared by every step of it; steps stay in
// the order they were appended.
class TestStepLog {
public:
    void append(TestStep step);
    std::vector<TestStep> steps() const;

private:
    mutable std::mutex mutex_;
    std::vector<TestStep> steps_;
};

// A node's live counters. Concurrent steps add up without a lock; only the
// last error has one.
struct NodeStats {
    std::atomic<std::uint64_t> in{0};
    std::atomic<std::uint64_t> out{0};
    std::atomic<std::uint64_t> err{0};
    std::atomic<std::uint64_t> dup{0};
    std::atomic<std::uint64_t> total_us{0};
    // Milliseconds since 1970-01-01 UTC of the last activity.
    std::atomic<std::int64_t> last_ts{0};

    // Counts one error and keeps the text, masked and cut to at most 300
    // bytes at a character boundary with "…" appended, as the last error.
    void note_failure(std::string_view text);
    std::string last_error() const;

private:
    mutable std::mutex last_error_mutex_;
    std::string last_error_;
};

// Publishes debug samples to the people watching a node; does nothing for a
// node nobody watches.
class DebugSampler {
public:
    virtual ~DebugSampler() = default;
    virtual void debug_sample(std::string_view node_id, std::string_view label, const nlohmann::json& value,
                              std::string_view message) = 0;
};

// What one node step offers these records; every pointer may be null (no
// input, no statistics kept, not a dry run, no debug stream).
struct NodeStepRefs {
    std::string_view node_id;
    const nlohmann::json* input = nullptr;
    NodeStats* stats = nullptr;
    TestStepLog* dry_run = nullptr;
    DebugSampler* debug = nullptr;
};

// Appends the step to the dry run's list, with a copy of the step's input;
// outside a dry run it records nothing.
void record_test_step(const NodeStepRefs& step, std::string_view status, std::optional<nlohmann::json> output,
                      std::string error, std::uint64_t duration_us);

// Accounts one failed step: time, last activity and error on the node's
// statistics, an "error" debug sample with the text, and a "fail" step of a
// dry run.
void record_node_failure(const NodeStepRefs& step, std::string_view text, std::uint64_t duration_us);

}  // namespace kelm::pipeline::model
