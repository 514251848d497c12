/*
 * Runs the pass node's coroutine on a private io_context and checks the outcome, the trace and the
 * properties the executor reads. No network or timer is involved, so each step finishes within a
 * single run call.
 */
#include "nodes/pass/pass_node.hpp"

#include <exception>
#include <optional>

#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <nlohmann/json.hpp>

namespace kelm::pipeline::nodes::pass {
namespace {

using nlohmann::json;

// The node, the context and the result are used by reference from the coroutine or its handler.
// They stay valid because run returns only after the spawned work is done, before any of these
// locals goes away.
records::NodeOutcome run_step(const PassNode& node, records::Frame frame) {
    boost::asio::io_context io;
    records::StepContext ctx;
    std::optional<records::NodeOutcome> result;
    boost::asio::co_spawn(io, node.process(std::move(frame), ctx),
                          [&](std::exception_ptr, records::NodeOutcome out) { result = std::move(out); });
    io.run();
    EXPECT_TRUE(result);
    return result ? std::move(*result) : records::NodeOutcome{};
}

TEST(PassNode, HandsTheRecordOnByOutAndTracesOnlyTracedFrames) {
    const PassNode node("src");
    // The same record goes through twice. Its value must survive both times, while a trace step
    // may appear only when the frame's traced flag is set.
    for (const bool traced : {true, false}) {
        auto frame = records::Frame::make(json{{"a", 1}}, "s", "m");
        frame.traced = traced;
        auto out = run_step(node, std::move(frame));
        const auto* cont = std::get_if<records::outcome::Continue>(&out);
        // The assertion stops the test here, since the lines below dereference the pointer.
        ASSERT_NE(cont, nullptr) << traced;
        ASSERT_EQ(cont->frames.size(), 1u);
        EXPECT_EQ(cont->frames[0].value.get(), (json{{"a", 1}}));
        if (traced) {
            ASSERT_EQ(cont->frames[0].trace.size(), 1u);
            const auto& step = cont->frames[0].trace[0];
            EXPECT_EQ(step.node_id, "src");
            EXPECT_EQ(step.kind, "pass");
            EXPECT_EQ(step.port, "out");
            EXPECT_EQ(step.status, model::TraceStatus::Ok);
            EXPECT_FALSE(step.message);
        } else {
            EXPECT_TRUE(cont->frames[0].trace.empty());
        }
    }
}

TEST(PassNode, IsNeverBoundedByTheExecutor) {
    const PassNode node("p");
    EXPECT_EQ(node.kind(), "pass");
    EXPECT_EQ(node.ports(), std::vector<std::string>{"out"});
    EXPECT_TRUE(node.untimed());
    EXPECT_TRUE(node.executor_timeout());
    EXPECT_EQ(node.as_join(), nullptr);
}

}  // namespace
}  // namespace kelm::pipeline::nodes::pass
