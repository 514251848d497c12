/*
 * Checks the fill watch by feeding it reports with chosen timestamps, so the ten-minute repeat is
 * tested without waiting. One test runs a single watch through an ordered sequence, where each
 * step depends on the state the earlier ones left. The other starts a new watch per blocking mode
 * and reads the alert's text. Both collect alerts through a callback into a local vector.
 */
#include "flow/sinks/queue_capacity.hpp"

#include <gtest/gtest.h>

namespace kelm::sinks {
namespace {

TEST(QueueCapacityTest, LevelTransitionsAndAlerts) {
    // One queue fed a sequence of reports; each step's level and alert.
    const struct {
        std::uint64_t used, quota, lost;
        // Must not decrease from step to step, as the repeat is measured from the last full alert:
        // the one at 600,004 makes the next due at 1,200,004.
        std::int64_t at_ms;
        CapacityLevel level;
        const char* alert;  // "" for none
    } steps[] = {
        {10, 100, 0, 0, CapacityLevel::ok, ""},
        {79, 100, 0, 1, CapacityLevel::ok, ""},
        {80, 100, 0, 2, CapacityLevel::high, "queue_high"},
        {90, 100, 0, 3, CapacityLevel::high, ""},
        {100, 100, 0, 4, CapacityLevel::full, "queue_full"},
        {100, 100, 0, 5, CapacityLevel::full, ""},
        {100, 100, 0, 4 + QueueCapacity::kFullRepeatMs - 1, CapacityLevel::full, ""},
        {100, 100, 0, 4 + QueueCapacity::kFullRepeatMs, CapacityLevel::full, "queue_full"},
        {85, 100, 0, 700'000, CapacityLevel::high, ""},  // full -> high: silent
        // Full again from high: the same full queue, announced once a repeat
        // is due, however often it flaps (one evicting at its quota does).
        {100, 100, 1, 700'001, CapacityLevel::full, ""},
        {99, 100, 0, 700'002, CapacityLevel::high, ""},
        {100, 100, 1, 700'003, CapacityLevel::full, ""},
        {99, 100, 0, 4 + 2 * QueueCapacity::kFullRepeatMs - 1, CapacityLevel::high, ""},
        {100, 100, 1, 4 + 2 * QueueCapacity::kFullRepeatMs, CapacityLevel::full, "queue_full"},
        {10, 100, 0, 1'300'001, CapacityLevel::ok, "queue_recovered"},
        {10, 100, 3, 1'300'002, CapacityLevel::full, "queue_full"},   // losses mean full
        {10, 0, 0, 1'300'003, CapacityLevel::ok, "queue_recovered"},  // no quota
        {500, 0, 0, 1'300'004, CapacityLevel::ok, ""},
    };
    std::vector<QueueAlert> alerts;
    QueueCapacity cap("push", [&](const QueueAlert& a) { alerts.push_back(a); });
    for (const auto& s : steps) {
        // Emptied before each report, so the checks below see only what this step raised.
        alerts.clear();
        cap.update(FillReport{"bytes", s.used, s.quota, s.lost, false}, s.at_ms);
        EXPECT_EQ(cap.level(), s.level) << "at " << s.at_ms;
        if (*s.alert == '\0') {
            // The text after << is evaluated only when the check fails, so alerts[0] isn't touched
            // while the vector is empty.
            EXPECT_TRUE(alerts.empty()) << "at " << s.at_ms << ": " << alerts[0].kind;
        } else {
            // ASSERT leaves the test here on a wrong count, before alerts[0] is read.
            ASSERT_EQ(alerts.size(), 1u) << "at " << s.at_ms;
            EXPECT_EQ(alerts[0].kind, s.alert);
            EXPECT_EQ(alerts[0].sink, "push");
        }
    }
}

TEST(QueueCapacityTest, AlertWordingFollowsTheBlockingFlagAndSeverity) {
    for (bool blocking : {false, true}) {
        std::vector<QueueAlert> alerts;
        // A new watch for each mode: a shared one would stay silent in the second round, its full
        // queue already announced.
        QueueCapacity cap("postgres", [&](const QueueAlert& a) { alerts.push_back(a); });
        // The first report jumps from ok straight to full, which raises queue_full alone, without
        // a queue_high before it.
        cap.update(FillReport{"rows", 100, 100, 0, blocking}, 1);
        ASSERT_EQ(alerts.size(), 1u);
        EXPECT_EQ(alerts[0].severity, "critical");
        EXPECT_NE(alerts[0].message.find(blocking ? "refused" : "dropped"), std::string::npos) << alerts[0].message;
        EXPECT_NE(alerts[0].message.find("100 of 100 rows"), std::string::npos) << alerts[0].message;
        EXPECT_EQ(cap.fill_pct(), 100.0);
    }
}

}  // namespace
}  // namespace kelm::sinks
