// A run with a flow test's recorder: each step's sample with the engine's
// status word, its input, output and error, and the records that leave the
// flow without a wire.
#include <gtest/gtest.h>

#include "engine/executor/invocation_test_support.hpp"
#include "engine/executor/run_invocation.hpp"

namespace kelm::pipeline::executor {
namespace {

using namespace testing;
using nlohmann::json;

// "node|status|output|error", the output as JSON text ("-" when none).
std::vector<std::string> sample_lines(const records::TestRecorder& recorder) {
    // A step without output shows "-", and one without an error ends in a bare '|', as in
    // `a|ok|{"v":1}|`.
    std::vector<std::string> lines;
    for (const auto& s : recorder.steps().steps())
        lines.push_back(s.node_id + "|" + s.status + "|" + (s.output ? s.output->dump() : "-") + "|" + s.error);
    return lines;
}

// Passes the record on, its own step marked failed: a transform that let a
// record through after its script failed.
Behaviour passed_after_error(std::string node_id, std::string message) {
    // The failed entry goes on the trail while the outcome is still a Continue. This pair makes
    // the engine sample "error" and yet send the record onwards.
    return [node_id, message](Frame f, StepContext&) -> asio::awaitable<NodeOutcome> {
        f.trace.push_back({node_id, "transform", "out", model::TraceStatus::Fail, core::Instant::now(), message});
        std::vector<Frame> out;
        out.push_back(std::move(f));
        co_return outcome::Continue{std::move(out)};
    };
}

// Puts out two frames, the clone first. Only the clone is marked, so the expected outputs also
// show that the edit does not reach the original.
Behaviour two_copies() {
    return [](Frame f, StepContext&) -> asio::awaitable<NodeOutcome> {
        std::vector<Frame> out;
        out.push_back(f.clone());
        out.back().value.edit()["copy"] = 1;
        out.push_back(std::move(f));
        co_return outcome::Continue{std::move(out)};
    };
}

// Ends the path with its own last step marked `status`.
Behaviour ends_with(std::string node_id, model::TraceStatus status, std::optional<std::string> message) {
    return [node_id, status, message](Frame f, StepContext&) -> asio::awaitable<NodeOutcome> {
        // The entry says "sink" even where this helper backs a filter. That has no effect on the
        // sample, because the engine takes the kind from the node and reads only status and
        // message here.
        f.trace.push_back({node_id, "sink", "out", status, core::Instant::now(), message});
        co_return outcome::Drop{std::move(f.trace)};
    };
}

TEST(RunInvocationRecorder, EveryStepIsSampledWithTheEngineStatusWord) {
    // `wire` builds the flow, `steps` are the expected sample lines in run order, and `outputs`
    // are the frames that end the flow on an unwired "out".
    struct Case {
        const char* name;
        std::function<void(PipelineBuilder&)> wire;
        std::vector<std::string> steps;
        std::vector<records::TerminalOutput> outputs;
        records::ExecutorLimits limits = {};
    };
    const std::vector<Case> cases = {
        {"one output, which leaves the flow unwired",
         [](PipelineBuilder& b) { b.node("a", mark("a")); },
         {R"(a|ok|{"by":"a","v":1}|)"},
         {{"a", json{{"by", "a"}, {"v", 1}}}}},
        {"several outputs are listed",
         [](PipelineBuilder& b) { b.node("a", two_copies()); },
         {R"(a|ok|[{"copy":1,"v":1},{"v":1}]|)"},
         {{"a", json{{"copy", 1}, {"v", 1}}}, {"a", json{{"v", 1}}}}},
        {"an emit lists ports and values; an unwired port is no output of the flow",
         [](PipelineBuilder& b) {
             // Both frames show in the sample of `a`, but only "hi" has a wire. The frame on "lo"
             // is dropped as a loss, so it is missing from the terminal outputs.
             b.node("a", emit_on({"hi", "lo"}), "branch");
             b.node("f", ends_with("f", model::TraceStatus::Drop, "below the limit"), "filter");
             b.wire("a", "hi", {"f"});
         },
         {R"(a|ok|[{"port":"hi","value":{"v":1}},{"port":"lo","value":{"v":1}}]|)", "f|drop|-|below the limit"},
         {}},
        {"a record let through after the node's own error",
         [](PipelineBuilder& b) {
             // The failed entry of `t` is still on the trail when `k` ends the path. The engine
             // looks for the sink's own last entry, which is Ok, so the earlier error does not
             // undo the delivery.
             b.node("t", passed_after_error("t", "script error: x is not defined"), "transform");
             b.node("k", ends_with("k", model::TraceStatus::Ok, std::nullopt), "sink");
             b.wire("t", "out", {"k"});
         },
         // A sink that took the record reports it as its output.
         {R"(t|error|{"v":1}|script error: x is not defined)", R"(k|ok|{"v":1}|)"},
         {}},
        {"a sink that refused drops it",
         [](PipelineBuilder& b) { b.node("k", ends_with("k", model::TraceStatus::Fail, "no target"), "sink"); },
         {"k|drop|-|no target"},
         {}},
        {"a failed step",
         [](PipelineBuilder& b) {
             b.node("a", pass_on("a"));
             b.node("h", fail_with("HTTP 500 from the ERP"), "http");
             b.wire("a", "out", {"h"});
         },
         {R"(a|ok|{"v":1}|)", "h|fail|-|HTTP 500 from the ERP"},
         {}},
        {"the step the step limit stops",
         [](PipelineBuilder& b) {
             // With a limit of 1, `a` takes the only step. Taking up `b` raises the count to 2, so
             // `b` is sampled as failed without having run.
             b.node("a", pass_on("a"));
             b.node("b", pass_on("b"));
             b.wire("a", "out", {"b"});
         },
         {R"(a|ok|{"v":1}|)", "b|fail|-|step limit exceeded"},
         {},
         {.max_node_steps = 1}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        PipelineBuilder b;
        c.wire(b);
        records::TestRecorder recorder;
        (void)run_record(b.build(), json{{"v", 1}}, {}, {.limits = c.limits, .recorder = &recorder});
        // Comparing the whole list also catches a step that was sampled twice or not at all.
        EXPECT_EQ(sample_lines(recorder), c.steps);
        EXPECT_EQ(recorder.terminal_outputs(), c.outputs);
        // The walk records no sink effects itself, not even for the sink that takes its record.
        EXPECT_TRUE(recorder.sink_effects().empty());
    }
}

TEST(RunInvocationRecorder, ASampleHoldsTheInputTheStepReceived) {
    PipelineBuilder b;
    b.node("a", mark("a"));
    b.node("b", mark("b"));
    b.wire("a", "out", {"b"});
    records::TestRecorder recorder;
    (void)run_record(b.build(), json{{"v", 1}}, {}, {.recorder = &recorder});
    const auto steps = recorder.steps().steps();
    // Has to stop the test on a mismatch, because the checks below index both steps.
    ASSERT_EQ(steps.size(), 2u);
    EXPECT_EQ(steps[0].input, (json{{"v", 1}}));
    // `b` overwrites "by", so this holds only if the input was kept before the node ran: it still
    // says "a" while the output says "b".
    EXPECT_EQ(steps[1].input, (json{{"by", "a"}, {"v", 1}}));
    EXPECT_EQ(steps[1].output, (json{{"by", "b"}, {"v", 1}}));
}

}  // namespace
}  // namespace kelm::pipeline::executor
