/*
 * Checks what a node's outcome leaves behind in the places that can receive it: the step log of a
 * dry run, the node's statistics and the debug sampler. NodeStepRefs carries optional pointers to
 * these, and the tests leave out one or another to show that the remaining ones still work. The
 * fixture removes registered secrets after each test, so masking set up in one test does not reach
 * the next.
 */
#include "flow/model/node_step.hpp"

#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "core/instant.hpp"
#include "flow/model/pipeline_model_test_support.hpp"

namespace kelm::pipeline::model {
namespace {

using nlohmann::json;

// One call to the sampler as owned copies; `message` comes before `value` here, the reverse of the
// order of debug_sample's parameters.
struct Sample {
    std::string node_id, label, message;
    json value;
};

class RecordingSampler : public DebugSampler {
public:
    void debug_sample(std::string_view node_id, std::string_view label, const json& value,
                      std::string_view message) override {
        // The ids and texts arrive as views, so they are copied into strings that can still be
        // read after the call.
        samples.push_back({std::string(node_id), std::string(label), std::string(message), value});
    }
    std::vector<Sample> samples;
};

using NodeStepTest = testing::MaskingFixture;

TEST_F(NodeStepTest, TestStepsAreRecordedOnlyInADryRun) {
    const json input = {{"a", 1}};
    // The refs hold a pointer to `input`, which therefore has to outlive them.
    NodeStepRefs outside{.node_id = "n1", .input = &input};
    record_test_step(outside, "ok", json{{"b", 2}}, "", 5);  // nothing to record into, nothing happens

    TestStepLog log;
    NodeStepRefs dry{.node_id = "n1", .input = &input, .dry_run = &log};
    record_test_step(dry, "ok", json{{"b", 2}}, "", 5);
    // Without an input pointer the step is still recorded, and its `input` stays empty rather than
    // becoming a JSON null.
    NodeStepRefs no_input{.node_id = "n2", .dry_run = &log};
    record_test_step(no_input, "drop", std::nullopt, "filtered", 7);

    const auto steps = log.steps();
    // Two steps from three calls: the one without a log left no trace.
    ASSERT_EQ(steps.size(), 2u);
    EXPECT_EQ(steps[0].node_id, "n1");
    EXPECT_EQ(steps[0].status, "ok");
    EXPECT_EQ(steps[0].input, input);
    EXPECT_EQ(steps[0].output, (json{{"b", 2}}));
    EXPECT_EQ(steps[0].error, "");
    EXPECT_EQ(steps[0].duration_us, 5u);
    EXPECT_EQ(steps[1].node_id, "n2");
    EXPECT_EQ(steps[1].status, "drop");
    EXPECT_FALSE(steps[1].input);
    EXPECT_FALSE(steps[1].output);
    EXPECT_EQ(steps[1].error, "filtered");
    EXPECT_EQ(steps[1].duration_us, 7u);
}

TEST_F(NodeStepTest, LastErrorIsMaskedAndCutAtACharacterBoundary) {
    hold_secret("hunter22");
    // One byte short of the limit, so that a two-byte character placed after it straddles byte
    // 300.
    const std::string a299(299, 'a');
    struct Case {
        std::string name, text, expected;
    };
    // The limit of 300 bytes leaves out the ellipsis. In the boundary case 299 + 2 = 301 bytes are
    // too long, and the cut falls back to 299. In the last case 303 raw bytes shrink to 298 once
    // the eight-byte secret becomes three asterisks, so no ellipsis is added.
    const Case cases[] = {
        {"300 bytes whole", std::string(300, 'x'), std::string(300, 'x')},
        {"301 bytes cut", std::string(301, 'x'), std::string(300, 'x') + "\u2026"},
        // Byte 300 is the second byte of the e-acute: the cut moves back.
        {"cut moves back", a299 + "\u00e9", a299 + "\u2026"},
        {"secret masked", "login hunter22 refused", "login *** refused"},
        // Masking comes before the cut: 300 bytes after masking fit.
        {"masked then measured", std::string(295, 'x') + "hunter22", std::string(295, 'x') + "***"},
    };
    for (const auto& c : cases) {
        // Fresh statistics for each case keep the expected count at one.
        NodeStats stats;
        stats.note_failure(c.text);
        EXPECT_EQ(stats.last_error(), c.expected) << c.name;
        // 300 bytes of text plus the three bytes that U+2026 takes in UTF-8.
        EXPECT_LE(stats.last_error().size(), 303u) << c.name;
        EXPECT_EQ(stats.err.load(), 1u) << c.name;
    }
}

TEST_F(NodeStepTest, TwoFailuresCountTwiceAndKeepTheSecondText) {
    NodeStats stats;
    stats.note_failure("first");
    stats.note_failure("second");
    EXPECT_EQ(stats.err.load(), 2u);
    EXPECT_EQ(stats.last_error(), "second");
}

TEST_F(NodeStepTest, ConcurrentFailuresAddUp) {
    NodeStats stats;
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
        // `t` is captured by value because the loop goes on changing it while the threads run;
        // `stats` is shared on purpose.
        threads.emplace_back([&stats, t] {
            for (int i = 0; i < 250; ++i) stats.note_failure("thread " + std::to_string(t));
        });
    }
    // Joining first makes the counts final before they are read, and ends the use of `stats`
    // before it is destroyed.
    for (auto& t : threads) t.join();
    // 8 threads with 250 failures each; a lost update would give less.
    EXPECT_EQ(stats.err.load(), 2000u);
    // Which thread writes last is open, so only the common prefix can be checked.
    EXPECT_TRUE(stats.last_error().starts_with("thread "));
}

TEST_F(NodeStepTest, NodeFailureUpdatesStatisticsSamplesAndRecordsTheStep) {
    hold_secret("hunter22");
    const json input = {{"v", 1}};
    NodeStats stats;
    // A starting value other than zero shows that the duration is added, 10 + 40 = 50, and does
    // not replace the total.
    stats.total_us = 10;
    TestStepLog log;
    RecordingSampler sampler;
    // Taken before the call, so the timestamp the call stores cannot be smaller.
    const auto before = core::Instant::now().unix_millis();
    // These initialisers are positional: node id, input, statistics, dry run log, sampler.
    // Reordering the members of NodeStepRefs would affect this call.
    record_node_failure({"n1", &input, &stats, &log, &sampler}, "upstream said hunter22", 40);

    EXPECT_EQ(stats.total_us.load(), 50u);
    EXPECT_GE(stats.last_ts.load(), before);
    EXPECT_EQ(stats.err.load(), 1u);
    // Only the stored last error is masked here; the sampler and the step log below receive the
    // same text unmasked.
    EXPECT_EQ(stats.last_error(), "upstream said ***");
    ASSERT_EQ(sampler.samples.size(), 1u);
    EXPECT_EQ(sampler.samples[0].node_id, "n1");
    EXPECT_EQ(sampler.samples[0].label, "error");
    EXPECT_TRUE(sampler.samples[0].value.is_null());
    // The debug stream masks what it publishes itself.
    EXPECT_EQ(sampler.samples[0].message, "upstream said hunter22");
    const auto steps = log.steps();
    ASSERT_EQ(steps.size(), 1u);
    EXPECT_EQ(steps[0].status, "fail");
    EXPECT_EQ(steps[0].input, input);
    // A failed node has no output, which is kept apart from an output of JSON null.
    EXPECT_FALSE(steps[0].output);
    EXPECT_EQ(steps[0].error, "upstream said hunter22");
    EXPECT_EQ(steps[0].duration_us, 40u);
}

TEST_F(NodeStepTest, NodeFailureWithoutStatisticsStillSamplesAndRecords) {
    TestStepLog log;
    RecordingSampler sampler;
    // Neither input nor statistics are given; the sample and the step must not depend on them.
    record_node_failure({.node_id = "n9", .dry_run = &log, .debug = &sampler}, "step limit exceeded", 3);
    ASSERT_EQ(sampler.samples.size(), 1u);
    EXPECT_EQ(sampler.samples[0].message, "step limit exceeded");
    ASSERT_EQ(log.steps().size(), 1u);
    EXPECT_EQ(log.steps()[0].error, "step limit exceeded");
    EXPECT_EQ(log.steps()[0].node_id, "n9");
    // Neither a sampler nor a dry run: nothing to do, nothing fails.
    record_node_failure({.node_id = "n9"}, "invocation deadline exceeded", 3);
}

}  // namespace
}  // namespace kelm::pipeline::model
