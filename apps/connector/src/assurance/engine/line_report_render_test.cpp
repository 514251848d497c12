/*
 * Pins the exact text of the HTML page and the CSV for a report filled in by hand, without a job
 * log. Because nothing is computed, the figures need not agree with each other and are picked to
 * reach particular rendering cases. The page is compared with a full literal, so any change to the
 * styles or markup shows up here, while the CSV test takes its header from the constant and checks
 * the rows alone.
 */
#include "assurance/engine/line_report_render.hpp"

#include <gtest/gtest.h>

namespace kelm::assurance {
namespace {

// A day still running with a named line of two printers and a line without
// a name, and a finished shift without lines.
LineReport fixed_report() {
    // The id holds the three characters that must be escaped in HTML but stay as they are in the
    // CSV. The availability of 95.6875 tells the formats apart: the page rounds it to 95.7, the
    // CSV writes it in full.
    ReportPrinter bad{.printer_id = "p<&>",
                      .counts = {.jobs = 4, .ok = 3, .failed = 1, .verified = 2, .unverified = 1, .pending = 0},
                      .verification_rate = 2.0 / 3.0,
                      .down_secs = 3725,
                      .fault_secs = 0,
                      .downtime_secs = 3725,
                      .availability_pct = 95.6875};
    // Has no verification rate, for the empty cell, and 90000 seconds of fault, for a duration
    // past 24 hours. The availability stays at 100 beside that downtime, which shows that it is
    // printed as given.
    ReportPrinter clean{.printer_id = "p2",
                        .counts = {.jobs = 2, .ok = 2},
                        .down_secs = 0,
                        .fault_secs = 90000,
                        .downtime_secs = 90000,
                        .availability_pct = 100.0};
    // The downtime is the sum of both printers, 3725 + 90000 = 93725. The rate of 1.0 does not
    // follow from 2 verified and 1 unverified, so a renderer that worked it out from the counts
    // would fail the tests.
    ReportLine named{.line = "L<1>",
                     .counts = {.jobs = 6, .ok = 5, .failed = 1, .verified = 2, .unverified = 1},
                     .verification_rate = 1.0,
                     .failure_rate_pct = 16.666,
                     .downtime_secs = 93725,
                     .line_downtime_secs = 3725,
                     .availability_pct = 99.5,
                     .printers = {bad, clean}};
    // With neither name nor printers, this line yields a single total row, labelled "(no line)".
    ReportLine unnamed{.counts = {.jobs = 1, .ok = 1, .pending = 1}, .printers = {}};
    ReportWindow day{.name = "day",
                     .from = "2026-10-29T23:00:00.000Z",
                     .to = "2026-10-30T23:00:00.000Z",
                     .open = true,
                     .lines = {named, unnamed}};
    ReportWindow early{.name = "early", .from = "2026-10-30T05:00:00.000Z", .to = "2026-10-30T13:00:00.000Z"};
    return {.day = "2026-10-30", .timezone = "Europe/Berlin", .generated_at = "2026-10-30T12:00:00.000Z",
            .windows = {day, early}};
}

// The first window covers the "(in progress)" mark and the table; the second has no lines and must
// give the short paragraph with no table around it.
TEST(LineReportRender, ThePageIsTheFixedHeadThenOneTablePerWindow) {
    const std::string expected =
        "<!doctype html><html><head><meta charset=\"utf-8\"><title>Line shift report</title><style>body{font:14px/1.4 "
        "system-ui,sans-serif;margin:24px;color:#111}h1{font-size:20px;margin:0 0 4px}h2{font-size:16px;margin:24px 0 "
        "6px}.meta{color:#555;margin-bottom:12px}table{border-collapse:collapse;width:100%;margin-bottom:8px}th,td{"
        "border:1px solid #ccc;padding:4px 8px;text-align:right}th:first-child,td:first-child{text-align:left}th{"
        "background:#f1f1f1}tr.line td{font-weight:600;background:#fafafa}.bad{color:#b00020;font-weight:600}@media "
        "print{body{margin:8mm}h2{break-after:avoid}table{break-inside:avoid}}</style></head><body><h1>Line shift "
        "report</h1><div class=\"meta\">Day 2026-10-30 (Europe/Berlin) &middot; generated "
        "2026-10-30T12:00:00.000Z</div>"
        "<h2>day <small>2026-10-29T23:00:00.000Z &ndash; 2026-10-30T23:00:00.000Z (in progress)</small></h2>"
        "<table><tr><th>Line / printer</th><th>Jobs</th><th>Failed</th><th>Verified</th><th>Unverified</th>"
        "<th>Pending</th><th>Verification</th><th>Downtime</th><th>Availability</th></tr>"
        "<tr><td>&nbsp;&nbsp;p&lt;&amp;&gt;</td><td>4</td><td class=\"bad\">1</td><td>2</td><td class=\"bad\">1</td>"
        "<td>0</td><td>66.7%</td><td>1:02:05</td><td>95.7%</td></tr>"
        "<tr><td>&nbsp;&nbsp;p2</td><td>2</td><td>0</td><td>0</td><td>0</td><td>0</td><td></td><td>25:00:00</td>"
        "<td>100.0%</td></tr>"
        "<tr class=\"line\"><td>L&lt;1&gt;</td><td>6</td><td>1</td><td>2</td><td>1</td><td>0</td><td>100.0%</td>"
        "<td>26:02:05 (line 1:02:05)</td><td>99.5%</td></tr>"
        "<tr class=\"line\"><td>(no line)</td><td>1</td><td>0</td><td>0</td><td>0</td><td>1</td><td></td>"
        "<td>0:00:00 (line 0:00:00)</td><td>100.0%</td></tr></table>"
        "<h2>early <small>2026-10-30T05:00:00.000Z &ndash; 2026-10-30T13:00:00.000Z</small></h2>"
        "<p>No jobs and no configured printers.</p></body></html>";
    EXPECT_EQ(line_report_html(fixed_report()), expected);
}

// Matching the end of the page proves that nothing, not even an empty table, comes between the
// meta block and the closing tags.
TEST(LineReportRender, WithoutWindowsThePageIsTheHeadAndTail) {
    auto report = fixed_report();
    report.windows.clear();
    EXPECT_TRUE(line_report_html(report).ends_with("2026-10-30T12:00:00.000Z</div></body></html>"));
}

TEST(LineReportRender, DurationsCountHoursPastADay) {
    // 3909 is 1 hour, 5 minutes and 9 seconds, which needs the leading zero in both minutes and
    // seconds.
    for (const auto& [secs, text] : {std::pair{0, "0:00:00"}, {3725, "1:02:05"}, {3909, "1:05:09"},
                                     {90000, "25:00:00"}, {97200, "27:00:00"}})
        EXPECT_EQ(report_duration(secs), text) << secs;
}

// The "early" window has no lines and therefore no row at all, so the CSV does not mention it. The
// unnamed line shows the difference between an absent verification rate, an empty cell, and a
// failure rate of zero, which prints as 0.0.
TEST(LineReportRender, TheCsvHasAPrinterRowPerPrinterAndALineTotal) {
    EXPECT_EQ(line_report_csv(fixed_report()),
              std::string(kLineReportCsvHeader) +
                  "day,2026-10-29T23:00:00.000Z,2026-10-30T23:00:00.000Z,L<1>,p<&>,4,3,1,2,1,0,66.7,,3725,0,3725,,"
                  "95.6875\r\n"
                  "day,2026-10-29T23:00:00.000Z,2026-10-30T23:00:00.000Z,L<1>,p2,2,2,0,0,0,0,,,0,90000,90000,,100\r\n"
                  "day,2026-10-29T23:00:00.000Z,2026-10-30T23:00:00.000Z,L<1>,(line),6,5,1,2,1,0,100.0,16.7,,,93725,"
                  "3725,99.5\r\n"
                  "day,2026-10-29T23:00:00.000Z,2026-10-30T23:00:00.000Z,(no line),(line),1,1,0,0,0,1,,0.0,,,0,0,"
                  "100\r\n");
}

// Cells that start with =, - or @ get a leading apostrophe, so that a spreadsheet reads them as
// text and not as a formula. The line name also holds a comma, and the apostrophe has to end up
// inside the quotes.
TEST(LineReportRender, RowCellsGoThroughTheFormulaGuard) {
    ReportWindow w{.name = "=shift", .from = "f", .to = "t"};
    // 0.9876 becomes 98.8. Of the figures left out, the text ones print as empty cells, but the
    // downtime is a number and prints its default of 0.
    EXPECT_EQ(line_report_csv_row(w, std::string("-L,1"), "@p", {.jobs = 1},
                                  {.verification_rate = 0.9876, .availability_pct = 99.5}),
              "'=shift,f,t,\"'-L,1\",'@p,1,0,0,0,0,0,98.8,,,,0,,99.5\r\n");
}

}  // namespace
}  // namespace kelm::assurance
