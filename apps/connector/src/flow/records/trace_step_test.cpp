/*
 * Exercises both ways a trace is kept, by sending steps to one frame and reading `frame.trace`
 * afterwards.
 */
#include "flow/records/trace_step.hpp"

#include <gtest/gtest.h>

namespace kelm::pipeline::records {
namespace {

TEST(TraceNodeStep, TracedFramesKeepEveryStepUntracedOnesTheLastThatDidNotEndOk) {
    auto frame = Frame::make(nlohmann::json::object(), "s", "m");
    trace_node_step(frame, "f", "filter", "out", model::TraceStatus::Fail, "boom");
    ASSERT_EQ(frame.trace.size(), 1u);
    EXPECT_EQ(frame.trace[0].node_id, "f");
    EXPECT_EQ(frame.trace[0].kind, "filter");
    EXPECT_EQ(frame.trace[0].port, "out");
    EXPECT_EQ(frame.trace[0].status, model::TraceStatus::Fail);
    EXPECT_EQ(frame.trace[0].message, "boom");

    // Clearing the flag leaves the collected entry in place, and the ok step that follows neither
    // adds to it nor empties it.
    frame.traced = false;
    trace_node_step(frame, "g", "filter", "out", model::TraceStatus::Ok);
    EXPECT_EQ(frame.trace.size(), 1u);
    // What the engine reads of a node's own end, kept at one entry.
    trace_node_step(frame, "s", "sink", "out", model::TraceStatus::Drop, "invalid frame dropped: x");
    // A later ok step must not displace the Drop, or its reason would be gone before it is read.
    trace_node_step(frame, "t", "pass", "out", model::TraceStatus::Ok);
    ASSERT_EQ(frame.trace.size(), 1u);
    EXPECT_EQ(frame.trace[0].node_id, "s");
    EXPECT_EQ(frame.trace[0].status, model::TraceStatus::Drop);
    EXPECT_EQ(frame.trace[0].message, "invalid frame dropped: x");
}

// The 257th entry pushes out the first: entries 2 to 257 remain, in order.
TEST(TraceNodeStep, KeepsTheNewestEntries) {
    auto frame = Frame::make(nlohmann::json::object(), "s", "m");
    // Ok steps are collected only by a traced frame, so this also relies on `Frame::make` giving
    // one.
    for (int i = 1; i <= 257; ++i) trace_node_step(frame, std::to_string(i), "pass", "out", model::TraceStatus::Ok);
    ASSERT_EQ(frame.trace.size(), kMaxTraceEntries);
    EXPECT_EQ(frame.trace.front().node_id, "2");
    EXPECT_EQ(frame.trace.back().node_id, "257");
    // Index 0 holds "2" and index 255 holds "257": the names run two ahead throughout.
    for (std::size_t i = 0; i < frame.trace.size(); ++i) EXPECT_EQ(frame.trace[i].node_id, std::to_string(i + 2));
}

}  // namespace
}  // namespace kelm::pipeline::records
