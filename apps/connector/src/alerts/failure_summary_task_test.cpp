/*
 * Drives the summary task on a private io_context with a scripted tick source, so a test decides
 * how many passes run and how far the registry's clock moves before each. The number of ticks
 * asked for tells a task that ended before its loop from one that ran until the source returned
 * false.
 */
#include "alerts/failure_summary_task.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "alerts/alerts_test_support.hpp"

namespace kelm::alerts {
namespace {

namespace asio = boost::asio;
using test_support::TestRegistry;

PipelineFailureEvent failure_of(std::string_view node) {
    return PipelineFailureEvent{.stage = "fail", .flow = "p", .node_id = node, .node_kind = "transform",
                                .source = "s", .machine_id = {}, .message = "boom", .invocation_id = 1};
}

// Runs the task with ticks that each move the registry's clock by `step_secs`
// first; the number of ticks it asked for.
int run_with_ticks(TestRegistry& reg, int ticks, std::int64_t step_secs) {
    asio::io_context io;
    int asked = 0;
    auto next = [&]() -> asio::awaitable<bool> {
        // Counted before the limit check: a task that runs to the end gives ticks + 1, and one
        // that returns before its loop gives 0.
        ++asked;
        if (asked > ticks) co_return false;
        reg.advance_secs(step_secs);
        co_return true;
    };
    asio::co_spawn(io, run_failure_summaries(*reg, next), asio::detached);
    // Blocks until the coroutine has finished, so the locals that next captures by reference
    // outlive it.
    io.run();
    return asked;
}

TEST(FailureSummaryTask, EndsAtOnceWithFailuresOffOrNowhereToSend) {
    TestRegistry off;
    telemetry::AlertConfig config;
    config.on_failure = false;
    ASSERT_TRUE(off->install_alerter(config));
    EXPECT_EQ(run_with_ticks(off, 3, 0), 0);

    TestRegistry nowhere;
    *nowhere.store_open = false;
    EXPECT_EQ(run_with_ticks(nowhere, 3, 0), 0);
}

TEST(FailureSummaryTask, EachTickSummarisesTheNodesWhoseWindowHasPassed) {
    TestRegistry reg;
    telemetry::AlertConfig config;
    config.window_secs = 40;
    ASSERT_TRUE(reg->install_alerter(config));
    reg->failures().report(failure_of("n1"));
    reg->failures().report(failure_of("n1"));
    reg->failures().report(failure_of("n1"));
    ASSERT_EQ(reg.take_sent().size(), 1u);
    // Ticks 10 s apart: the summary comes on the fourth, 40 s after the alert.
    EXPECT_EQ(run_with_ticks(reg, 4, 10), 5);
    const auto sent = reg.take_sent();
    ASSERT_EQ(sent.size(), 1u);
    // Of three reports one was sent at once, which leaves 2.
    EXPECT_EQ(sent[0].message, "2 more failure(s) in the last 1 min. Latest error: boom");
}

}  // namespace
}  // namespace kelm::alerts
