/*
 * Checks the month parser, the zone arithmetic and the finished report against a real store. Each
 * report test opens a store in its own StoreDir, fills it with flows, runs, incidents or alerts,
 * then calls build_monthly_report with a chosen present time. That time is an argument, so one
 * store can show a finished or a running month without waiting. The expected figures are worked
 * out from the inserted data, so changing a run count or a time also changes the totals further
 * down.
 */
#include "insight/report/monthly_report.hpp"

#include <gtest/gtest.h>

#include "core/heap_peak_test_support.hpp"
#include "insight/report/report_test_support.hpp"
#include "scheduler/cron_expr.hpp"

namespace kelm::insight {
namespace {

using namespace testing;

// Gives "ok" for a parsed month, so a text that should have been refused shows up as a plain
// mismatch and error() is not called on a success.
std::string error_of(const Result<ReportMonth>& r) {
    return r ? std::string("ok") : r.error().message;
}

TEST(ReportMonthText, ParserAndIntegerReaderTexts) {
    // The text is split at the first "-" and both halves are read as integers, which is why
    // leading zeros and a plus sign pass. A half that is no number gives the reader's own message;
    // numbers that read well but make no accepted month give "month must be YYYY-MM". 4294967296
    // is 2^32, just beyond 32 bits.
    const struct {
        const char* text;
        std::optional<ReportMonth> month;
        const char* error;
    } cases[] = {
        {"2025-03", ReportMonth{2025, 3}, ""},
        {"2025-3", ReportMonth{2025, 3}, ""},
        {"2025-003", ReportMonth{2025, 3}, ""},
        {"+2025-+12", ReportMonth{2025, 12}, ""},
        {"2025", std::nullopt, "month must be YYYY-MM"},
        {"2025-13", std::nullopt, "month must be YYYY-MM"},
        {"2025-0", std::nullopt, "month must be YYYY-MM"},
        {"1999-12", std::nullopt, "month must be YYYY-MM"},
        {"3000-01", std::nullopt, "month must be YYYY-MM"},
        {"2025-03-01", std::nullopt, "invalid digit found in string"},
        {"2025--3", std::nullopt, "invalid digit found in string"},
        {"2025-+", std::nullopt, "invalid digit found in string"},
        {"24H-01", std::nullopt, "invalid digit found in string"},
        {"-03", std::nullopt, "cannot parse integer from empty string"},
        {"2025-", std::nullopt, "cannot parse integer from empty string"},
        {"99999999999-01", std::nullopt, "number too large to fit in target type"},
        {"2025-4294967296", std::nullopt, "number too large to fit in target type"},
    };
    for (const auto& c : cases) {
        const auto parsed = parse_report_month(c.text);
        if (c.month) {
            ASSERT_TRUE(parsed) << c.text << ": " << parsed.error().message;
            EXPECT_EQ(*parsed, *c.month) << c.text;
        } else {
            EXPECT_EQ(error_of(parsed), c.error) << c.text;
        }
    }
    // The year never carries a minus sign after the split at the first "-",
    // so the fourth text comes from the reader alone.
    EXPECT_EQ(read_signed_decimal("-2147483649").error().message, "number too small to fit in target type");
    // The lowest 32-bit value must still be read; one below it is the refusal above.
    EXPECT_EQ(read_signed_decimal("-2147483648").value(), -2147483648);
    // The month is padded on output, so a report asked for as "2025-3" is labelled "2025-03".
    EXPECT_EQ(month_text({2025, 3}), "2025-03");
}

// Expected instants from Python's zoneinfo over the same system tzdata.
TEST(ReportMonthText, MonthStartInZones) {
    // Havana's second midnight on 1 November 2020 comes an hour after the first, at 1604206800000,
    // so the expected value shows which of the two is taken. Asuncion has no midnight on 1 October
    // 2023, and the start is refused rather than moved to the next valid time.
    const struct {
        const char* zone;
        int year;
        unsigned month;
        std::optional<std::int64_t> start;
        const char* error;
    } cases[] = {
        {"Europe/Berlin", 2025, 3, 1740783600000, ""},   // 2025-02-28T23:00Z, winter time
        {"Europe/Berlin", 2025, 4, 1743458400000, ""},   // 2025-03-31T22:00Z, summer time
        {"Europe/Berlin", 2025, 11, 1761951600000, ""},  // back in winter time
        {"Asia/Kolkata", 2025, 3, 1740767400000, ""},    // 18:30Z the day before
        {"America/Havana", 2020, 11, 1604203200000, ""},  // midnight shown twice: the earlier
        {"America/Havana", 2020, 12, 1606798800000, ""},
        {"America/Asuncion", 2023, 9, 1693540800000, ""},
        {"America/Asuncion", 2023, 10, std::nullopt, "no such local time 2023-10-1"},  // clocks skip midnight
    };
    for (const auto& c : cases) {
        const auto* zone = scheduler::find_zone(c.zone);
        ASSERT_NE(zone, nullptr) << c.zone;
        const auto start = month_start_ms(*zone, c.year, c.month);
        if (c.start) {
            ASSERT_TRUE(start) << c.zone << " " << c.month << ": " << start.error().message;
            EXPECT_EQ(*start, *c.start) << c.zone << " " << c.month;
        } else {
            ASSERT_FALSE(start);
            EXPECT_EQ(start.error().message, c.error);
        }
    }
}

constexpr std::int64_t kMarch2025Utc = 1740787200000;  // 2025-03-01T00:00Z
// 31 days of 86,400,000 ms after the March constant. It serves both as the month's end and as a
// present time at which March is just over.
constexpr std::int64_t kApril2025Utc = 1743465600000;

// The store stays empty because each call must fail on its arguments. Zone names are
// case-sensitive, so "utc" is unknown, and the message for a future month repeats the text as it
// was typed.
TEST(MonthlyReport, RefusalsBeforeAnyWork) {
    StoreDir dir;
    auto store = long_store(dir);
    EXPECT_EQ(build_monthly_report(*store, "utc", "T", "2025-03", kApril2025Utc).error().message,
              "unknown time zone 'utc'");
    // After the split at the first "-" the month half is "3-1", which is no integer.
    EXPECT_EQ(build_monthly_report(*store, "UTC", "T", "2025-3-1", kApril2025Utc).error().message,
              "invalid digit found in string");
    EXPECT_EQ(build_monthly_report(*store, "UTC", "T", "2025-5", kApril2025Utc).error().message,
              "2025-5 has not started yet");
    EXPECT_EQ(build_monthly_report(*store, "America/Asuncion", "T", "2023-10", kApril2025Utc).error().message,
              "no such local time 2023-10-1");
}

TEST(MonthlyReport, EmptyMonthListsTargetFlowsOnly) {
    StoreDir dir;
    auto store = long_store(dir);
    pipeline::model::SlaTarget target;
    target.success_rate = 0.995;
    // f1 has a target but no name, f2 a name but no target. Without runs just f1 may be listed.
    set_flows(*store, {{"f1", "", target, false}, {"f2", "Plain", std::nullopt, false}});
    const auto report = build_monthly_report(*store, "UTC", "Plant", "2025-3", kApril2025Utc + kDay).value();
    EXPECT_EQ(report.month, "2025-03");
    EXPECT_FALSE(report.partial);
    EXPECT_EQ(report.from, kMarch2025Utc);
    EXPECT_EQ(report.to, kApril2025Utc);
    EXPECT_EQ(report.totals.requests, 0u);
    EXPECT_EQ(report.totals.availability, 100);
    EXPECT_EQ(report.totals.p95_ms, 0);
    // A flow without runs is not judged, so it is missing from this count although its row carries
    // the target.
    EXPECT_EQ(report.totals.flows_with_target, 0u);
    ASSERT_EQ(report.flows.size(), 1u);
    EXPECT_EQ(report.flows[0].key, "f1");
    EXPECT_EQ(report.flows[0].name, "");  // the entry's name, even empty
    EXPECT_EQ(report.flows[0].availability, 100);
    // Tests that the optional is empty, not that the target was missed; a missed target is
    // compared with false in the next test.
    EXPECT_FALSE(report.flows[0].met);
    EXPECT_TRUE(report.flows[0].target);
    EXPECT_TRUE(report.systems.empty());
    EXPECT_TRUE(report.days.empty());
}

TEST(MonthlyReport, FlowsTargetsBreachesAndAlerts) {
    StoreDir dir;
    auto store = long_store(dir);
    // The same 99.5 % is written as a fraction here and as a percentage below, so both notations
    // are covered.
    pipeline::model::SlaTarget success;
    success.success_rate = 0.995;
    pipeline::model::SlaTarget percent;
    percent.success_rate = 99.5;
    pipeline::model::SlaTarget fast;
    fast.latency_p95_ms = 250;
    pipeline::model::SlaTarget slow;
    slow.latency_p95_ms = 774;
    // Listed out of order on purpose of the checks below: rows with runs come back sorted by key,
    // and idle, which has none, follows them.
    set_flows(*store, {{"exact", "Exact", success, false},
                       {"percent", "", percent, false},
                       {"fast", "Fast", fast, false},
                       {"slow", "Slow", slow, false},
                       {"idle", "Idle", success, false}});
    // 3 March, 10:00 UTC. The March runs share this instant, so they fall into one hour bucket and
    // one report day.
    const std::int64_t day3 = kMarch2025Utc + 2 * kDay + 10 * kHour;
    // 199 of 200 ok: exactly 99.5 %, which meets the target.
    runs_at(*store, "exact", 199, day3);
    runs_at(*store, "exact", 1, day3, 1000, CallOutcome::Error);
    // 198 of 200 is 99 %, short of the 99.5 % target.
    runs_at(*store, "percent", 198, day3);
    runs_at(*store, "percent", 2, day3, 1000, CallOutcome::Error);
    // 250,000 µs is exactly the 250 ms limit, and equal counts as met.
    runs_at(*store, "fast", 10, day3, 250'000);
    // The percentile is read from histogram buckets, not from the runs themselves, so ten runs of
    // 800 ms give 774.28. The 774 ms target lies just below that to catch a comparison with a
    // rounded figure.
    runs_at(*store, "slow", 10, day3, 800'000);
    runs_at(*store, "gone", 5, kMarch2025Utc - kHour);  // February: not in March
    // System calls get rows of their own and are not added to the report totals, which come from
    // the flows.
    store->record_call(BucketScope::System, "erp", "http", 2000, CallOutcome::Ok, 0, day3);
    store->record_call(BucketScope::System, "erp", "http", 2000, CallOutcome::Retry, 1, day3);

    // Opened in February and closed on the 2nd: counts from the 1st.
    add_incident(*store, "exact", kMarch2025Utc - 2 * kDay, kMarch2025Utc + kDay + 30 * kMinute);
    add_incident(*store, "exact", day3, day3 + 30'000);  // 30 s: one minute
    // This flow has neither runs nor a route, so it appears among the breaches under its id but
    // has no row in flows.
    add_incident(*store, "removed", day3 + kMinute, std::nullopt, "latency_p95");
    for (int i = 0; i < 700; ++i) add_alert(*store, kMarch2025Utc + i * kMinute, "a" + std::to_string(i));
    // Stamped exactly at the month's end, which no longer belongs to March. If the end were
    // included, this alert would be first in the list.
    add_alert(*store, kApril2025Utc, "april");

    // Five days past the end, so an open breach that ran to now instead of the month's end would
    // come out too long.
    const std::int64_t now = kApril2025Utc + 5 * kDay;
    const auto report = build_monthly_report(*store, "UTC", "Plant", "2025-03", now).value();
    ASSERT_EQ(report.flows.size(), 5u);
    EXPECT_EQ(report.flows[0].key, "exact");
    EXPECT_EQ(report.flows[0].availability, 99.5);
    EXPECT_EQ(report.flows[0].met, true);
    EXPECT_EQ(report.flows[0].breaches, 2u);
    // The first breach is cut to 1 March 00:00 until 2 March 00:30, which is 1,440 + 30 minutes;
    // the 30-second one adds 1.
    EXPECT_EQ(report.flows[0].breach_minutes, 1470 + 1);
    EXPECT_EQ(report.flows[1].key, "fast");
    EXPECT_EQ(report.flows[1].p50_ms, 250);
    EXPECT_EQ(report.flows[1].p95_ms, 250);
    EXPECT_EQ(report.flows[1].p99_ms, 250);
    EXPECT_EQ(report.flows[1].met, true);
    EXPECT_EQ(report.flows[2].key, "percent");
    EXPECT_EQ(report.flows[2].name, "percent");  // empty name: the key
    EXPECT_EQ(report.flows[2].met, false);
    EXPECT_EQ(report.flows[3].key, "slow");
    EXPECT_EQ(report.flows[3].p95_ms, 774.28);
    EXPECT_EQ(report.flows[3].met, false);  // 774 against the unrounded 774.28...
    EXPECT_EQ(report.flows[4].key, "idle");
    EXPECT_FALSE(report.flows[4].met);
    EXPECT_EQ(report.totals.flows_with_target, 4u);
    // exact and fast meet their targets; percent and slow miss them.
    EXPECT_EQ(report.totals.flows_met, 2u);
    // 200 + 200 + 10 + 10 runs. The February runs and the two system calls are left out.
    EXPECT_EQ(report.totals.requests, 420u);
    EXPECT_EQ(report.totals.errors, 3u);

    ASSERT_EQ(report.systems.size(), 1u);
    EXPECT_EQ(report.systems[0].kind, "http");
    EXPECT_EQ(report.systems[0].requests, 2u);
    EXPECT_EQ(report.systems[0].retries, 1u);

    ASSERT_EQ(report.breaches.size(), 3u);
    EXPECT_EQ(report.breaches[0].minutes, 1470);
    EXPECT_EQ(report.breaches[1].minutes, 1);
    EXPECT_EQ(report.breaches[2].name, "removed");
    EXPECT_FALSE(report.breaches[2].closed_at);
    // Still open once the month is over: up to its end.
    EXPECT_EQ(report.breaches[2].minutes, (kApril2025Utc - day3 - kMinute) / kMinute);
    EXPECT_EQ(report.totals.breaches, 3u);

    ASSERT_EQ(report.incidents.size(), 500u);
    // Of a0 to a699 the newest 500 remain, newest first, so the list ends at a200.
    EXPECT_EQ(report.incidents.front().title, "a699");
    EXPECT_EQ(report.incidents.back().title, "a200");
    EXPECT_EQ(report.totals.incidents, 500u);

    ASSERT_EQ(report.days.size(), 1u);
    EXPECT_EQ(report.days[0].date, "2025-03-03");
    EXPECT_EQ(report.days[0].requests, 420u);
}

// A month can hold a million alerts: the report reads only the rows it
// shows, the newest first, rows of one instant newest written first.
TEST(MonthlyReport, IncidentsAreTheNewestAlertsReadAlone) {
    StoreDir dir;
    auto store = long_store(dir);
    {
        // The inner block gives the connection back before the report is built on the same store.
        auto db = store->connection()->lock().value();
        // One statement writes the 5,000 rows. i / 2 is an integer division, so rows 4998 and 4999
        // share an instant and the order within it can be checked. The hex of 4,096 zero bytes is
        // a message of 8,192 characters.
        ASSERT_TRUE(db.exec(
            "WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < 4999) "
            "INSERT INTO alert_log (ts, severity, kind, title, message) "
            "SELECT " +
            std::to_string(kMarch2025Utc) + " + (i / 2) * 1000, 'warning', 'k', 'a' || i, hex(zeroblob(4096)) FROM n"));
    }
    // Created after the rows are written, so that filling the store does not count towards the
    // peak.
    core::test_support::HeapPeak heap;
    const auto report = build_monthly_report(*store, "UTC", "T", "2025-03", kApril2025Utc).value();
    ASSERT_EQ(report.incidents.size(), kReportIncidentLimit);
    EXPECT_EQ(report.incidents[0].title, "a4999");
    EXPECT_EQ(report.incidents[1].title, "a4998");
    EXPECT_EQ(report.incidents.back().title, "a4500");
    // 5,000 rows of 8 KiB are 40 MiB; the 500 shown are 4 MiB.
    if (heap.peak()) EXPECT_LT(*heap.peak(), std::size_t{12} << 20);
}

TEST(MonthlyReport, CurrentMonthIsPartialAndOpenBreachRunsToNow) {
    StoreDir dir;
    auto store = long_store(dir);
    const std::int64_t now = kMarch2025Utc + 10 * kDay;
    add_incident(*store, "f", kMarch2025Utc + kDay, std::nullopt);
    runs_at(*store, "f", 3, now - kMinute);
    const auto report = build_monthly_report(*store, "UTC", "T", "2025-03", now).value();
    EXPECT_TRUE(report.partial);
    EXPECT_EQ(report.generated_at, now);
    ASSERT_EQ(report.breaches.size(), 1u);
    // Opened on 2 March and still open on the 11th at 00:00, so it is nine days long in minutes;
    // running to the month's end would give far more.
    EXPECT_EQ(report.breaches[0].minutes, 9 * 24 * 60);
    // Pending minutes are flushed and rolled up by the build itself.
    EXPECT_EQ(report.totals.requests, 3u);
}

// Kolkata is 5:30 ahead of UTC, so its March begins at 18:30Z, in the middle of an hour bucket. A
// bucket belongs whole to the month and day in which it starts, so it is never split.
TEST(MonthlyReport, HalfHourZoneTakesAndDatesHoursByTheirStart) {
    StoreDir dir;
    auto store = long_store(dir);
    const std::int64_t at1800 = 1740765600000;  // 2025-02-28T18:00Z, 23:30 in Kolkata
    const std::int64_t at1900 = 1740769200000;  // 2025-02-28T19:00Z, 00:30 on the 1st
    runs_at(*store, "f", 2, at1800 + kMinute);
    runs_at(*store, "f", 3, at1900 + kMinute);
    // Together with the first two runs this fills the 18:00Z bucket, which starts before the month
    // and must stay out. The three runs in the 19:00Z bucket are what the report counts.
    runs_at(*store, "f", 4, 1740767400000 - kMinute);  // 18:29Z: still the 18:00 hour
    const auto report = build_monthly_report(*store, "Asia/Kolkata", "T", "2025-03", kApril2025Utc).value();
    EXPECT_EQ(report.from, 1740767400000);
    ASSERT_EQ(report.days.size(), 1u);
    EXPECT_EQ(report.days[0].date, "2025-03-01");
    EXPECT_EQ(report.days[0].requests, 3u);
    EXPECT_EQ(report.totals.requests, 3u);
    // The month's last bucket starts on its last day (23:30 on 31 March)
    // and is dated so, not by the next month's first day it ends in.
    runs_at(*store, "f", 5, 1743444600000);  // 2025-03-31T18:10Z, 23:40 in Kolkata
    // The second build on the same store has to pick up the five runs added since the first, with
    // 1 March still in place.
    const auto march = build_monthly_report(*store, "Asia/Kolkata", "T", "2025-03", kApril2025Utc).value();
    ASSERT_EQ(march.days.size(), 2u);
    EXPECT_EQ(march.days[1].date, "2025-03-31");
    EXPECT_EQ(march.days[1].requests, 5u);
}

}  // namespace
}  // namespace kelm::insight
