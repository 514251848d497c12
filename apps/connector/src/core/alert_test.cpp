/*
 * Checks how alerts are built, laid out as text and routed to the installed sink. The routing
 * tests install a sink into the process-wide slot, send through one of the two doors and read what
 * the sink kept. They must empty the slot again, since it outlives each test.
 */
#include "core/alert.hpp"

#include <memory>
#include <vector>

#include <gtest/gtest.h>

namespace kelm::core {
namespace {

// Overrides only `take`, so a direct send reaches it through the base class's `send`.
class KeepingSink : public AlertSink {
public:
    void take(Alert alert) override { kept.push_back(std::move(alert)); }
    std::vector<Alert> kept;
};

TEST(Alert, MakeStampsTheTimeAndLeavesTheRestEmpty) {
    const auto before = Instant::now();
    const auto a = Alert::make("warning", "queue_high", "title", "line one\nline two");
    EXPECT_EQ(a.severity, "warning");
    EXPECT_EQ(a.kind, "queue_high");
    EXPECT_EQ(a.title, "title");
    EXPECT_EQ(a.message, "line one\nline two");
    EXPECT_TRUE(a.details.empty());
    EXPECT_FALSE(a.sink);
    EXPECT_FALSE(a.error);
    EXPECT_EQ(a.value, 0.0);
    EXPECT_GE(a.time, before);
    EXPECT_LE(a.time, Instant::now());
}

TEST(Alert, TextLayout) {
    auto a = Alert::make("warning", "queue_high", "Queue high", "at 90%\nand rising");
    // The fraction of 0.987 s is cut, not rounded: the text below ends in second 20, not 21.
    a.time = Instant{1'700'000'000, 987'000'000};
    EXPECT_EQ(a.to_text(), "Queue high\n\nat 90%\nand rising\n\ntime: 2023-11-14T22:13:20Z");
    a.details = {{"queue", "push"}, {"fill", "90"}};
    EXPECT_EQ(a.to_text(), "Queue high\n\nat 90%\nand rising\n\nqueue: push\nfill: 90\n\ntime: 2023-11-14T22:13:20Z");
}

TEST(Alert, EmitGoesToTheInstalledSinkUntilItIsRemoved) {
    auto sink = std::make_shared<KeepingSink>();
    install_alert_sink(sink);
    emit_alert(Alert::make("critical", "record_loss", "a", "b"));
    // The test still holds its own pointer, so the kept alerts stay readable after the removal.
    install_alert_sink(nullptr);
    // Without a sink the alert is only logged.
    emit_alert(Alert::make("critical", "record_loss", "c", "d"));
    ASSERT_EQ(sink->kept.size(), 1u);
    EXPECT_EQ(sink->kept[0].title, "a");
}

TEST(Alert, TheDirectDoorReachesTheSinksSendAndATakeOnlySinkTakesIt) {
    // With both roads overridden, an alert in `sent` and none in `kept` proves that the direct
    // door does not raise it.
    struct TwoRoads : KeepingSink {
        void send(Alert alert) override { sent.push_back(std::move(alert)); }
        std::vector<Alert> sent;
    };
    auto both = std::make_shared<TwoRoads>();
    install_alert_sink(both);
    send_alert_detached(Alert::make("warning", "reconcile", "r", "m"));
    EXPECT_TRUE(both->kept.empty());
    ASSERT_EQ(both->sent.size(), 1u);

    auto take_only = std::make_shared<KeepingSink>();
    // Installing over a sink replaces it directly; no null is needed in between.
    install_alert_sink(take_only);
    send_alert_detached(Alert::make("warning", "reconcile", "r", "m"));
    install_alert_sink(nullptr);
    EXPECT_EQ(take_only->kept.size(), 1u);
}

}  // namespace
}  // namespace kelm::core
