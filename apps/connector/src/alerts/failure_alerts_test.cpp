/*
 * Tests the alert's text and fields through build_failure_alert alone, then the pacing through
 * report and summary_tick on a TestRegistry. The pacing tests move the clock by hand and read the
 * dispatched alerts with take_sent, so they never wait. Unless a test installs an Alerter, report
 * works with the default 300 s window, whatever window is passed to summary_tick.
 */
#include "alerts/failure_alerts.hpp"

#include <gtest/gtest.h>

#include "alerts/alerts_registry.hpp"
#include "alerts/alerts_test_support.hpp"
#include "secrets/secret_registry.hpp"

namespace kelm::alerts {
namespace {

using test_support::detail_of;
using test_support::TestRegistry;

// node and error are views; the calls below use up the event within the same expression, while
// temporaries such as "error " + std::to_string(i) are still alive.
PipelineFailureEvent failure_of(std::string_view node, std::string_view error, std::string_view outcome = "fail") {
    return PipelineFailureEvent{.stage = outcome,
                                .flow = "line-1",
                                .node_id = node,
                                .node_kind = "transform",
                                .source = "opcua",
                                .machine_id = "press-7",
                                .message = error,
                                .invocation_id = 42};
}

PipelineFailure owned(std::string_view outcome = "fail") {
    return PipelineFailure::from_event(failure_of("n1", "boom", outcome));
}

// The label falls back to the node id when the index has none. A node the index does not know has
// no flow in its title and no "flow" detail at all.
TEST(FailureAlert, NamesTheFlowAndNodeAsTheIndexKnowsThem) {
    const struct {
        std::optional<NodeInfo> info;
        std::string title, node, flow;
    } cases[] = {
        {NodeInfo{"Packing", "Scale check"}, "Pipeline failure: Packing / Scale check", "Scale check (transform)",
         "Packing"},
        {NodeInfo{"Packing", std::nullopt}, "Pipeline failure: Packing / n1", "n1 (transform)", "Packing"},
        {std::nullopt, "Pipeline failure: n1", "n1 (transform)", "<none>"},
    };
    for (const auto& c : cases) {
        const auto alert = build_failure_alert(owned(), c.info, 1, false, 300);
        EXPECT_EQ(alert.title, c.title);
        EXPECT_EQ(detail_of(alert, "node"), c.node);
        EXPECT_EQ(detail_of(alert, "flow"), c.flow);
    }
}

TEST(FailureAlert, DetailsInOrderAndTheRecordFields) {
    auto alert = build_failure_alert(owned(), NodeInfo{"Packing", std::nullopt}, 1, false, 300);
    const std::vector<std::pair<std::string, std::string>> expected{
        {"flow", "Packing"},   {"node", "n1 (transform)"}, {"node_id", "n1"},
        {"pipeline", "line-1"}, {"source", "opcua:press-7"}, {"outcome", "failed (record terminated)"},
        {"invocation_id", "42"}, {"count", "1"}};
    // Compares the whole list, so a detail that is added, missing or moved fails here.
    EXPECT_EQ(alert.details, expected);
    EXPECT_EQ(alert.kind, "pipeline_failure");
    EXPECT_EQ(alert.message, "boom");
    EXPECT_EQ(alert.error, "boom");
    EXPECT_FALSE(alert.sink);
    EXPECT_EQ(alert.value, 1.0);

    // No pipeline: no detail; no machine: the source alone.
    auto bare = owned();
    bare.pipeline.clear();
    bare.machine_id.clear();
    // A count of 3 without summary takes the "since the previous alert" wording, which includes
    // the failure being reported.
    alert = build_failure_alert(bare, std::nullopt, 3, false, 300);
    EXPECT_EQ(detail_of(alert, "pipeline"), "<none>");
    EXPECT_EQ(detail_of(alert, "source"), "opcua");
    EXPECT_EQ(detail_of(alert, "count"), "3 failure(s) since the previous alert");
}

// Covers each row of the outcome table; "exploded" is in none of them and must fall back to
// critical and "failed".
TEST(FailureAlert, SeverityAndTextFollowTheOutcome) {
    const struct {
        std::string_view outcome, severity, text;
    } cases[] = {
        {"fail", "critical", "failed (record terminated)"},
        {"drop", "critical", "transform error, record dropped (on_error=drop)"},
        {"retry", "warning", "failed, will be retried"},
        {"timeout", "warning", "node timed out"},
        {"deadline", "warning", "invocation deadline exceeded"},
        {"step_limit", "critical", "step limit exceeded"},
        {"dead_letter", "critical", "dead-lettered"},
        {"passthrough", "warning", "transform error, original record forwarded unchanged (on_error=passthrough)"},
        {"exploded", "critical", "failed"},
    };
    for (const auto& c : cases) {
        const auto alert = build_failure_alert(owned(c.outcome), std::nullopt, 1, false, 300);
        EXPECT_EQ(alert.severity, c.severity) << c.outcome;
        EXPECT_EQ(detail_of(alert, "outcome"), c.text) << c.outcome;
    }
}

// The last row is the largest 64-bit window: 307445734561825860 whole minutes and 15 s over, so
// one more. Adding before dividing would have wrapped to a tiny number.
TEST(FailureAlert, SummaryRoundsTheWindowUpToWholeMinutes) {
    const struct {
        std::uint64_t window;
        std::string message, count;
    } cases[] = {
        {300, "9 more failure(s) in the last 5 min. Latest error: boom", "9 failure(s) in the last 5 min"},
        {90, "9 more failure(s) in the last 2 min. Latest error: boom", "9 failure(s) in the last 2 min"},
        {10, "9 more failure(s) in the last 1 min. Latest error: boom", "9 failure(s) in the last 1 min"},
        {18446744073709551615u, "9 more failure(s) in the last 307445734561825861 min. Latest error: boom",
         "9 failure(s) in the last 307445734561825861 min"},
    };
    for (const auto& c : cases) {
        const auto alert = build_failure_alert(owned(), std::nullopt, 9, true, c.window);
        EXPECT_EQ(alert.title, "Pipeline failures continue: n1");
        EXPECT_EQ(alert.message, c.message);
        EXPECT_EQ(detail_of(alert, "count"), c.count);
    }
}

TEST(FailureAlert, TheErrorIsCutTo500CharactersAndMasked) {
    const std::string long_error(600, 'x');
    const auto cut = build_failure_alert(PipelineFailure::from_event(failure_of("n1", long_error)), std::nullopt, 1,
                                         false, 300);
    EXPECT_EQ(cut.message, std::string(500, 'x'));
    EXPECT_EQ(cut.error, std::string(500, 'x'));

    // A push dead letter's text is not masked on its way in.
    secrets::register_secret_value("pu5h-t0ken-9931");
    const auto masked = build_failure_alert(
        PipelineFailure::from_event(failure_of("push-queue", "refused: token pu5h-t0ken-9931")), std::nullopt, 1,
        false, 300);
    // Taken out as soon as the alert is built and before the checks, so the value does not stay
    // registered for later tests.
    secrets::unregister_secret_value("pu5h-t0ken-9931");
    EXPECT_EQ(masked.message.find("pu5h-t0ken-9931"), std::string::npos) << masked.message;
    // The error field travels beside the message, so masking the message alone would still let the
    // value out.
    EXPECT_EQ(masked.error->find("pu5h-t0ken-9931"), std::string::npos);
}

// The failures come at seconds 0 to 9. The first is sent and the other nine are held, which the
// summary at second 300 reports as 9 with the text of the last.
TEST(FailureWindows, TenFailuresGiveOneAlertThenOneSummary) {
    TestRegistry reg;
    for (int i = 1; i <= 10; ++i) {
        reg->failures().report(failure_of("n1", "error " + std::to_string(i)));
        reg.advance_secs(1);
    }
    auto sent = reg.take_sent();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].message, "error 1");
    EXPECT_EQ(detail_of(sent[0], "count"), "1");

    // Not before the window has passed since the alert.
    reg->failures().summary_tick(300);
    // The clock is at 10 s here, far short of the 300 s counted from the first alert; the 290 s
    // added next reach it exactly, and that is enough.
    EXPECT_TRUE(reg.take_sent().empty());
    reg.advance_secs(290);
    reg->failures().summary_tick(300);
    sent = reg.take_sent();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].message, "9 more failure(s) in the last 5 min. Latest error: error 10");
    EXPECT_EQ(sent[0].value, 9.0);
}

TEST(FailureWindows, AFailureAfterAQuietWindowAlertsAtOnceWithWhatWasHeld) {
    TestRegistry reg;
    reg->failures().report(failure_of("n1", "first"));
    reg->failures().report(failure_of("n1", "second"));
    reg->failures().report(failure_of("n1", "third"));
    reg.take_sent();
    reg.advance_secs(300);
    reg->failures().report(failure_of("n1", "fourth"));
    const auto sent = reg.take_sent();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].message, "fourth");
    // "second" and "third" were held and "fourth" counts itself, which makes 3. The immediate
    // alert takes the held count with it, so nothing is left for a summary.
    EXPECT_EQ(detail_of(sent[0], "count"), "3 failure(s) since the previous alert");
    EXPECT_EQ(reg->failures().suppressed("n1"), 0u);
}

TEST(FailureWindows, ThirtyAlertsAMinuteAndTheRestInTheirSummary) {
    TestRegistry reg;
    // All 31 come at the same instant from different nodes, so the per-node window holds none of
    // them back and only the global cap can.
    for (int i = 0; i < 31; ++i) reg->failures().report(failure_of("node-" + std::to_string(i), "down"));
    EXPECT_EQ(reg.take_sent().size(), 30u);
    EXPECT_EQ(reg->failures().suppressed("node-30"), 1u);

    reg.advance_secs(300);
    reg->failures().summary_tick(300);
    const auto sent = reg.take_sent();
    // The 30 nodes that were alerted have nothing held and get no summary, so node-30's is the
    // only one.
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].title, "Pipeline failures continue: node-30");
    EXPECT_EQ(sent[0].message, "1 more failure(s) in the last 5 min. Latest error: down");
}

TEST(FailureWindows, AQuietNodeIsDroppedAfterTwoWindowsAndThenIsNew) {
    TestRegistry reg;
    reg->failures().report(failure_of("n1", "a"));
    reg->failures().report(failure_of("n1", "b"));
    // Reaches the 10 s window passed to summary_tick, so "b" goes out in a summary and the node's
    // time restarts at second 10.
    reg.advance_secs(10);
    reg->failures().summary_tick(10);  // the summary of "b"
    EXPECT_EQ(reg.take_sent().size(), 2u);
    reg.advance_secs(19);
    reg->failures().summary_tick(10);
    // At second 29 the node has been quiet for 19 s, one short of twice the window; the next
    // second makes it 20 and it is dropped.
    EXPECT_EQ(reg->failures().tracked_nodes(), 1u);
    reg.advance_secs(1);
    reg->failures().summary_tick(10);
    EXPECT_EQ(reg->failures().tracked_nodes(), 0u);
    // Only 20 s after the summary: were n1 still tracked, report's 300 s window would hold "c". It
    // is alerted at once because the node counts as new.
    reg->failures().report(failure_of("n1", "c"));
    const auto sent = reg.take_sent();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(detail_of(sent[0], "count"), "1");
}

// The period is a quarter of the raised window, kept within 5 to 30: 10 / 4 = 2 becomes 5, 40 / 4
// = 10 stays, 300 / 4 = 75 becomes 30.
TEST(FailureWindows, WindowsBelowTenSecondsAreTenAndThePeriodIsClamped) {
    const struct {
        std::uint64_t window_secs, window, period;
    } cases[] = {{0, 10, 5}, {5, 10, 5}, {10, 10, 5}, {40, 40, 10}, {300, 300, 30}, {3600, 3600, 30}};
    for (const auto& c : cases) {
        EXPECT_EQ(failure_window_secs(c.window_secs), c.window) << c.window_secs;
        EXPECT_EQ(failure_summary_period_secs(failure_window_secs(c.window_secs)), c.period) << c.window_secs;
    }
}

// In the first two blocks the node must not even be tracked, or failures from a time without
// alerts would be reported later as held ones.
TEST(FailureWindows, NothingIsCountedWithoutADestinationOrWithFailuresOff) {
    {
        TestRegistry reg;
        *reg.store_open = false;  // no Alerter, no SIEM, no store
        reg->failures().report(failure_of("n1", "boom"));
        EXPECT_EQ(reg->failures().tracked_nodes(), 0u);
    }
    {
        TestRegistry reg;
        telemetry::AlertConfig off;
        off.on_failure = false;
        ASSERT_TRUE(reg->install_alerter(off));
        reg->failures().report(failure_of("n1", "boom"));
        EXPECT_EQ(reg->failures().tracked_nodes(), 0u);
    }
    {
        // Installed without a channel and nothing else open: no destination.
        TestRegistry reg;
        *reg.store_open = false;
        ASSERT_TRUE(reg->install_alerter({}));
        reg->failures().report(failure_of("n1", "boom"));
        EXPECT_TRUE(reg.take_sent().empty());
        *reg.siem_on = true;
        reg->failures().report(failure_of("n1", "boom"));
        // Opening the SIEM sink makes the same Alerter usable. This failure comes at the same
        // instant as the one before, so it is sent only because that one left no entry behind.
        EXPECT_EQ(reg.take_sent().size(), 1u);
    }
}

// A window of ages is one alert and then quiet, never a span that wrapped
// below zero and lets every failure through.
TEST(FailureWindows, TheInstalledWindowPacesTheAlerts) {
    const struct {
        std::uint64_t window_secs;
        std::size_t sent;
    } cases[] = {{5, 2}, {10'000'000'000'000'000u, 1}, {18446744073709551615u, 1}};  // 5 counts as 10
    // "a" is sent at second 0 and "b" held at second 9. At second 10 the shortest window has
    // passed, so "c" goes out with a count of 2; under the two huge windows it is held as well.
    for (const auto& c : cases) {
        TestRegistry reg;
        telemetry::AlertConfig config;
        config.window_secs = c.window_secs;
        ASSERT_TRUE(reg->install_alerter(config));
        reg->failures().report(failure_of("n1", "a"));
        reg.advance_secs(9);
        reg->failures().report(failure_of("n1", "b"));
        reg.advance_secs(1);
        reg->failures().report(failure_of("n1", "c"));
        const auto sent = reg.take_sent();
        ASSERT_EQ(sent.size(), c.sent) << c.window_secs;
        if (c.sent == 2) EXPECT_EQ(detail_of(sent[1], "count"), "2 failure(s) since the previous alert");
    }
}

}  // namespace
}  // namespace kelm::alerts
