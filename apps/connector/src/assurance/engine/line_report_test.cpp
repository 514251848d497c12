/*
 * Runs build_line_report() on a job log in a temporary directory: each test adds job and event
 * rows, adjusts the configured lines if it needs to, and then builds the report. Unless a test
 * passes other windows, it covers the UTC day 2026-10-30 seen from noon, so 12 hours or 43200
 * seconds have passed, and the availabilities are measured against those and not against the full
 * day. The rounding helper and the JSON form are checked here too.
 */
#include "assurance/engine/line_report.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "assurance/engine/joblog_rows_test_support.hpp"
#include "assurance/engine/line_report_json.hpp"
#include "assurance/round_percent.hpp"
#include "secrets/secrets_test_support.hpp"

namespace kelm::assurance {
namespace {

using namespace date::literals;
using testing::add_event;
using testing::add_job;
using testing::at;
using testing::JobRow;

// 6.25 and 93.75 are exact in binary and so are true ties, the only values where the two ways of
// rounding differ. 300 / 7 = 42.857 and 0.04 are ordinary cases.
TEST(RoundOneDecimal, HalfGoesAwayFromZeroWhereFormattingWouldGoToEven) {
    EXPECT_EQ(fmt::format("{:.1f}", 6.25), "6.2");
    EXPECT_EQ(round_one_decimal(6.25), 6.3);
    EXPECT_EQ(fmt::format("{:.1f}", round_one_decimal(6.25)), "6.3");
    EXPECT_EQ(round_one_decimal(3.0 * 100.0 / 7.0), 42.9);
    EXPECT_EQ(round_one_decimal(93.75), 93.8);
    EXPECT_EQ(round_one_decimal(0.04), 0.0);
}

class LineReportTest : public ::testing::Test {
protected:
    // Passing nullopt finds the group without a line. The pointer leads into the window's own
    // vector, so the report has to stay alive while it is used.
    const ReportLine* find_line(const ReportWindow& w, const std::optional<std::string>& name) {
        for (const auto& l : w.lines)
            if (l.line == name) return &l;
        return nullptr;
    }
    const ReportPrinter* find_printer(const ReportLine& l, const std::string& id) {
        for (const auto& p : l.printers)
            if (p.printer_id == id) return &p;
        return nullptr;
    }
    // A failed build is recorded with its error chain, and the caller gets an empty report.
    LineReport report(const std::vector<ReportWindowSpec>& windows, const std::optional<std::string>& filter = {},
                      const core::Instant& now = at("2026-10-30T12:00:00Z")) {
        auto r = build_line_report(*log, "UTC", 2026_y / 10 / 30, windows, configured, filter, now);
        EXPECT_TRUE(r.has_value()) << r.error().chain();
        return r.value_or(LineReport{});
    }

    // Declared before the log so that the directory exists when the database is opened, and is
    // destroyed after the log has been released.
    secrets::testing::TempDir dir;
    printer::JobLogRef log = printer::JobLog::open((dir / "printer_jobs.db").string(), nullptr).value();
    // L9 and its printer get no rows in any test, so they show up only because they are
    // configured. Tests that change this list must do so before calling report().
    std::vector<printer::LinePrinters> configured = {{"L1", {"p0", "p1", "p2"}}, {"L9", {"idle"}}};
    const ReportWindowSpec day = day_window(report_zone("UTC"), 2026_y / 10 / 30);
};

TEST_F(LineReportTest, DowntimeIsSummedPerPrinterAndUnitedPerLine) {
    // p1 is down from 10:00 to 10:30 and p2 from 10:15 to 10:45, so they overlap for 15 minutes.
    add_event(*log, "2026-10-30T10:00:00.000Z", "p1", "L1", "down", "cable");
    add_event(*log, "2026-10-30T10:30:00.000Z", "p1", "L1", "up");
    add_event(*log, "2026-10-30T10:15:00.000Z", "p2", "L1", "down");
    add_event(*log, "2026-10-30T10:45:00.000Z", "p2", "L1", "up");
    // Down since before the window and silent since: down all the time.
    add_event(*log, "2026-10-29T20:00:00.000Z", "p3", "L2", "down");
    // "unknown" ends a down span like "up"; fault counts apart.
    add_event(*log, "2026-10-30T09:00:00.000Z", "p4", "L3", "down");
    add_event(*log, "2026-10-30T09:10:00.000Z", "p4", "L3", "unknown", "connector restarted");
    add_event(*log, "2026-10-30T11:00:00.000Z", "p4", "L3", "fault", "ribbon");
    // L3's printer is found through its events in the window alone.
    configured.push_back({"L2", {"p3"}});
    configured.push_back({"L3", {}});

    const auto r = report({day});
    ASSERT_EQ(r.windows.size(), 1u);
    const auto& w = r.windows[0];
    // The day ends at midnight, after the report instant of noon.
    EXPECT_TRUE(w.open);
    const auto* l1 = find_line(w, "L1");
    ASSERT_NE(l1, nullptr);
    // 30 minutes. The availability is 1 - 1800 / 43200 = 95.83 %, stored already rounded to 95.8.
    EXPECT_EQ(find_printer(*l1, "p1")->down_secs, 1800);
    EXPECT_EQ(find_printer(*l1, "p1")->availability_pct, 95.8);
    // The sum counts the overlap twice, 1800 + 1800 = 3600. The line's own downtime counts it
    // once, from 10:00 to 10:45, which is 2700.
    EXPECT_EQ(l1->downtime_secs, 3600);
    EXPECT_EQ(l1->line_downtime_secs, 2700);
    // 1 - 2700 / 43200 = 93.75 %.
    EXPECT_EQ(l1->availability_pct, 93.8);
    // Configured but silent: listed with nothing against it.
    const auto* idle = find_printer(*l1, "p0");
    ASSERT_NE(idle, nullptr);
    EXPECT_EQ(idle->counts, printer::JobCounts{});
    EXPECT_EQ(idle->availability_pct, 100.0);
    // With no verified or unverified job there is nothing to divide by, so the rate is absent
    // rather than 0.
    EXPECT_FALSE(idle->verification_rate.has_value());
    ASSERT_NE(find_line(w, "L9"), nullptr);

    const auto* p3 = find_printer(*find_line(w, "L2"), "p3");
    // The span began at 20:00 the day before and has no end, so it is cut to the window's start
    // and to the report instant: 00:00 to 12:00.
    EXPECT_EQ(p3->down_secs, 43200);
    EXPECT_EQ(p3->availability_pct, 0.0);
    const auto* p4 = find_printer(*find_line(w, "L3"), "p4");
    // Down from 09:00 to 09:10 is 600 seconds. The fault is still open, so it runs from 11:00 to
    // noon, 3600 seconds, and the downtime adds both.
    EXPECT_EQ(p4->down_secs, 600);
    EXPECT_EQ(p4->fault_secs, 3600);
    EXPECT_EQ(p4->downtime_secs, 4200);
}

TEST_F(LineReportTest, CountsRatesAndTheGroupWithoutALineFirst) {
    // Jobs 0 to 2 time out and count as failed, the other four are ok. Job 3 is unverified, 5 and
    // 6 are verified, and 0, 1, 2 and 4 stay pending, so a failed job can be pending as well.
    for (int i = 0; i < 7; ++i)
        add_job(*log, {.ts = fmt::format("2026-10-30T08:00:0{}.000Z", i),
                       .printer = "p1",
                       .line = "L1",
                       .status = i < 3 ? "timeout" : "ok",
                       .verify = i == 3 ? "unverified" : (i > 4 ? "verified" : "pending")});
    // Only the first of the 16 jobs fails: 1 / 16 is 6.25 %, a tie that must come out as 6.3.
    for (int i = 0; i < 16; ++i)
        add_job(*log, {.ts = "2026-10-30T09:00:00.000Z", .printer = "p5", .line = "L5", .status = i ? "ok" : "jam"});
    add_job(*log, {.ts = "2026-10-30T09:00:00.000Z", .printer = "p9"});
    // Outside the window: counted nowhere.
    add_job(*log, {.ts = "2026-10-29T23:59:59.999Z", .printer = "p1", .line = "L1"});
    // Exactly at the window's end, which no longer belongs to it. The row before is one
    // millisecond ahead of the start.
    add_job(*log, {.ts = "2026-10-31T00:00:00.000Z", .printer = "p1", .line = "L1"});

    const auto r = report({day});
    const auto& w = r.windows[0];
    ASSERT_FALSE(w.lines.empty());
    EXPECT_FALSE(w.lines[0].line.has_value());
    EXPECT_EQ(w.lines[0].printers.at(0).printer_id, "p9");
    std::vector<std::optional<std::string>> order;
    for (const auto& l : w.lines) order.push_back(l.line);
    // The group without a line leads and the named lines follow in order. L9 is present although
    // it had no jobs.
    EXPECT_EQ(order, (std::vector<std::optional<std::string>>{std::nullopt, "L1", "L5", "L9"}));

    const auto* l1 = find_line(w, "L1");
    // In the order jobs, ok, failed, verified, unverified, pending. The failure rate is 3 / 7 =
    // 42.86 %, while the verification rate leaves out the pending jobs and is kept unrounded at 2
    // / (2 + 1).
    EXPECT_EQ(l1->counts, (printer::JobCounts{7, 4, 3, 2, 1, 4}));
    EXPECT_EQ(l1->failure_rate_pct, 42.9);
    EXPECT_DOUBLE_EQ(l1->verification_rate.value(), 2.0 / 3.0);
    EXPECT_EQ(find_line(w, "L5")->failure_rate_pct, 6.3);
    const auto* l9 = find_line(w, "L9");
    EXPECT_EQ(l9->failure_rate_pct, 0.0);
    EXPECT_FALSE(l9->verification_rate.has_value());
    // 7 jobs on L1, 16 on L5 and 1 without a line; the failures are 3 + 1.
    EXPECT_EQ(w.totals.jobs, 24u);
    EXPECT_EQ(w.totals.failed, 4u);
    EXPECT_EQ(r.day, "2026-10-30");
    EXPECT_EQ(r.timezone, "UTC");
    EXPECT_EQ(r.generated_at, "2026-10-30T12:00:00.000Z");

    // A filter keeps its own line only, never the group without one.
    const auto only = report({day}, "L1");
    ASSERT_EQ(only.windows[0].lines.size(), 1u);
    EXPECT_EQ(only.windows[0].lines[0].line, "L1");
    // The totals follow the filter as well and no longer include L5 or the job without a line.
    EXPECT_EQ(only.windows[0].totals.jobs, 7u);
}

TEST_F(LineReportTest, AWindowStillToComeIsOpenAndFullyAvailable) {
    // No "up" follows, so p1 counts as down from the evening before onwards.
    add_event(*log, "2026-10-29T20:00:00.000Z", "p1", "L1", "down");
    // Starts two hours after the report instant, so none of it has passed yet. It is passed ahead
    // of the earlier window to show that the report keeps the caller's order.
    const ReportWindowSpec later{"late", at("2026-10-30T14:00:00Z"), at("2026-10-30T22:00:00Z")};
    const ReportWindowSpec past{"early", at("2026-10-30T06:00:00Z"), at("2026-10-30T10:00:00Z")};
    const auto r = report({later, past});
    ASSERT_EQ(r.windows.size(), 2u);
    EXPECT_EQ(r.windows[0].name, "late");
    EXPECT_TRUE(r.windows[0].open);
    const auto* p1 = find_printer(*find_line(r.windows[0], "L1"), "p1");
    // The open down span is not carried into the future, and a window with no elapsed time reports
    // 100 % instead of dividing by zero.
    EXPECT_EQ(p1->downtime_secs, 0);
    EXPECT_EQ(p1->availability_pct, 100.0);
    EXPECT_EQ(find_line(r.windows[0], "L1")->availability_pct, 100.0);
    EXPECT_FALSE(r.windows[1].open);
    // The span covers this finished window completely, from 06:00 to 10:00.
    EXPECT_EQ(find_printer(*find_line(r.windows[1], "L1"), "p1")->down_secs, 4 * 3600);
    EXPECT_EQ(r.windows[1].from, "2026-10-30T06:00:00.000Z");
}

TEST_F(LineReportTest, NothingAtAllGivesEmptyLinesAndZeroTotals) {
    // Needed because configured lines are listed even when they have no jobs or events.
    configured.clear();
    const auto r = report({day});
    EXPECT_TRUE(r.windows[0].lines.empty());
    EXPECT_EQ(r.windows[0].totals, printer::JobCounts{});
}

TEST_F(LineReportTest, TheJsonFormKeepsTheRecordsFieldOrder) {
    add_job(*log, {.ts = "2026-10-30T08:00:00.000Z", .printer = "p1", .line = "L1", .verify = "verified"});
    // Cut to one printer so that the expected text holds a single line and a single printer.
    configured = {{"L1", {"p1"}}};
    const auto text = line_report_to_json(report({day})).dump();
    // Compares the dumped text, not parsed values, so that the member order counts too. Rates and
    // percentages keep their decimal point, as in 1.0, while counts and seconds are whole numbers.
    EXPECT_EQ(text,
              R"({"day":"2026-10-30","timezone":"UTC","generated_at":"2026-10-30T12:00:00.000Z","windows":[)"
              R"({"name":"day","from":"2026-10-30T00:00:00.000Z","to":"2026-10-31T00:00:00.000Z","open":true,)"
              R"("totals":{"jobs":1,"ok":1,"failed":0,"verified":1,"unverified":0,"pending":0},"lines":[)"
              R"({"line":"L1","jobs":1,"ok":1,"failed":0,"verified":1,"unverified":0,"pending":0,)"
              R"("verification_rate":1.0,"failure_rate_pct":0.0,"downtime_secs":0,"line_downtime_secs":0,)"
              R"("availability_pct":100.0,"printers":[{"printer_id":"p1","jobs":1,"ok":1,"failed":0,"verified":1,)"
              R"("unverified":0,"pending":0,"verification_rate":1.0,"down_secs":0,"fault_secs":0,"downtime_secs":0,)"
              R"("availability_pct":100.0}]}]}]})");
}

}  // namespace
}  // namespace kelm::assurance
