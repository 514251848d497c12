/*
 * Compares the rendered CSV, HTML and JSON with exact expected text, using job records built by
 * hand and no database. Three records chosen for their awkward values go through rows() to the CSV
 * test as entries and to the page test as a report from lot_recall_of. Because the comparisons are
 * exact, a change to the markup, style, column order or key order has to be made here as well.
 */
#include "assurance/engine/recall_render.hpp"

#include <gtest/gtest.h>

namespace kelm::assurance {
namespace {

using printer::JobRecord;

// The id is also the last digit of the seconds, so 7 gives 08:00:07. It has to stay below 10 for
// the time to be well formed.
JobRecord job(std::int64_t id, std::string printer, std::string status, std::string confirmation) {
    JobRecord j;
    j.id = id;
    j.ts = "2026-10-30T08:00:0" + std::to_string(id) + ".000Z";
    j.printer_id = std::move(printer);
    j.source = "flow";
    j.status = std::move(status);
    j.confirmation = std::move(confirmation);
    j.verify_state = "none";
    j.fields = nlohmann::json::object();
    return j;
}

// A failed job with a formula in its detail, a printed one whose code reads
// as a number, and an unverified one with a line, fields and a quote.
std::vector<JobRecord> rows() {
    // Its printer and lot need escaping in HTML, and its detail needs the guard in CSV. The code
    // X1 belongs to a job that was not printed, so it must not be counted as a printed code.
    auto failed = job(1, "p<1>", "timeout", "none");
    failed.detail = "=cmd";
    failed.lot = "<b>&";
    failed.code = "X1";
    auto printed = job(2, "p2", "ok", "acked");
    // Starts with a minus, as a formula can, but is a plain number and must come through CSV
    // unchanged.
    printed.code = "-12.5";
    // Has a batch and no lot, so the page must fall back to the batch in the shared column.
    printed.batch = "B7";
    printed.message = "say \"hi\"";
    auto unverified = job(3, "p2", "ok", "none");
    unverified.line = "L1";
    unverified.lot = "<b>&";
    unverified.code = "C3";
    unverified.verify_state = "unverified";
    unverified.verify_reason = "missed";
    // The comma and the quotes in the JSON text force the CSV cell to be quoted and its inner
    // quotes doubled.
    unverified.fields = {{"w", "a,b"}};
    return {failed, printed, unverified};
}

// The printed flag comes from is_printed, as the CSV needs it: no for the timeout, yes for
// "acked", and no for the third job, which is "ok" but has confirmation "none".
std::vector<RecallJob> entries() {
    std::vector<RecallJob> out;
    for (auto& j : rows()) out.push_back({j, printer::is_printed(j)});
    return out;
}

TEST(RecallRender, JobRowsGuardFormulasQuoteAndKeepNumbers) {
    // "=cmd" gets a leading apostrophe while -12.5 does not. The quotes in the message are
    // doubled. Empty field objects give an empty last cell, not {}.
    EXPECT_EQ(recall_csv(entries()),
              "job_id,time,line,printer,order,batch,lot,product,code,printed,status,detail,confirmation,verify,"
              "verify_reason,scanned_code,message,fields\r\n"
              "1,2026-10-30T08:00:01.000Z,,p<1>,,,<b>&,,X1,no,timeout,'=cmd,none,none,,,,\r\n"
              "2,2026-10-30T08:00:02.000Z,,p2,,B7,,,-12.5,yes,ok,,acked,none,,,\"say \"\"hi\"\"\",\r\n"
              "3,2026-10-30T08:00:03.000Z,L1,p2,,,<b>&,,C3,no,ok,,none,unverified,missed,,,\"{\"\"w\"\":\"\"a,b\"\"}\"\r\n");
    EXPECT_EQ(recall_csv({}), kRecallCsvHeader);
}

TEST(RecallRender, ThePageEscapesEveryTextAndMarksTheBadCells) {
    // The report keeps each row it is given: job 2 has no lot and is still counted. The time is
    // set by hand below so that the page text is fixed.
    auto report = printer::lot_recall_of("<b>&", rows());
    report.generated_at = "2026-10-30T09:00:00.000Z";
    const std::string head =
        "<!doctype html><html><head><meta charset=\"utf-8\"><title>Recall &lt;b&gt;&amp;</title><style>"
        "body{font:13px/1.4 system-ui,sans-serif;margin:24px;color:#111}h1{font-size:20px;margin:0 0 4px}h2{font-size:"
        "15px;margin:20px 0 6px}.meta{color:#555;margin-bottom:10px}table{border-collapse:collapse;width:100%;margin-"
        "bottom:8px}th,td{border:1px solid #ccc;padding:3px 6px;text-align:left;vertical-align:top}th{background:#"
        "f1f1f1}.bad{color:#b00020;font-weight:600}.kpi span{display:inline-block;margin-right:18px}@media print{body{"
        "margin:8mm}tr{break-inside:avoid}h2{break-after:avoid}}</style></head><body><h1>Recall: &lt;b&gt;&amp;</h1>";
    const std::string table_head =
        "<table><tr><th>Time</th><th>Line</th><th>Printer</th><th>Lot / batch</th><th>Product</th><th>Code</th>"
        "<th>Outcome</th><th>Verification</th></tr>";
    // The formula guard belongs to CSV only, so "=cmd" stands here without an apostrophe. The bad
    // mark is on the outcome cell, not on the verification.
    const std::string failed_row =
        "<tr><td>2026-10-30T08:00:01.000Z</td><td></td><td>p&lt;1&gt;</td><td>&lt;b&gt;&amp;</td><td></td>"
        "<td>X1</td><td class=\"bad\">timeout: =cmd</td><td>none</td></tr>";
    const std::string printed_row =
        "<tr><td>2026-10-30T08:00:02.000Z</td><td></td><td>p2</td><td>B7</td><td></td><td>-12.5</td>"
        "<td>acked</td><td>none</td></tr>";
    // The other way round from the failed row: the outcome "none" is unmarked and the verification
    // carries the mark.
    const std::string unverified_row =
        "<tr><td>2026-10-30T08:00:03.000Z</td><td>L1</td><td>p2</td><td>&lt;b&gt;&amp;</td><td></td><td>C3</td>"
        "<td>none</td><td class=\"bad\">unverified (missed)</td></tr>";
    // One distinct code is expected, since only job 2 was printed; X1 and C3 do not count. Printer
    // p2 has two rows because jobs are grouped by printer and line together, one without a line
    // and one for L1. Groups with no printed code show a bare arrow. The failure list holds the
    // failed and the unverified job, and the last table holds all three.
    const std::string expected =
        head + "<div class=\"meta\">Generated 2026-10-30T09:00:00.000Z</div>" +
        "<div class=\"kpi\"><span><b>3</b> jobs</span><span><b>1</b> printed</span><span><b>1</b> distinct "
        "codes</span><span class=\"bad\"><b>1</b> failed</span><span class=\"bad\"><b>1</b> unverified</span>"
        "<span><b>0</b> verified</span></div>" +
        "<div class=\"meta\">2026-10-30T08:00:01.000Z &ndash; 2026-10-30T08:00:03.000Z &middot; lines: L1 "
        "&middot; products:  &middot; orders: </div>" +
        "<h2>Printers</h2><table><tr><th>Printer</th><th>Line</th><th>Jobs</th><th>Printed</th><th>Failed</th>"
        "<th>Unverified</th><th>First</th><th>Last</th><th>Codes</th></tr>" +
        "<tr><td>p2</td><td></td><td>1</td><td>1</td><td>0</td><td>0</td><td>2026-10-30T08:00:02.000Z</td>"
        "<td>2026-10-30T08:00:02.000Z</td><td>-12.5 &rarr; -12.5</td></tr>" +
        "<tr><td>p2</td><td>L1</td><td>1</td><td>0</td><td>0</td><td>1</td><td>2026-10-30T08:00:03.000Z</td>"
        "<td>2026-10-30T08:00:03.000Z</td><td> &rarr; </td></tr>" +
        "<tr><td>p&lt;1&gt;</td><td></td><td>1</td><td>0</td><td>1</td><td>0</td><td>2026-10-30T08:00:01.000Z</td>"
        "<td>2026-10-30T08:00:01.000Z</td><td> &rarr; </td></tr></table>" +
        "<h2>Failures and unverified codes</h2>" + table_head + failed_row + unverified_row + "</table>" +
        "<h2>Every job</h2>" + table_head + failed_row + printed_row + unverified_row + "</table></body></html>";
    EXPECT_EQ(recall_html(report), expected);

    // Set by hand, since three rows do not reach a cap; only the line with the time is expected to
    // change.
    report.summary.truncated = true;
    EXPECT_NE(recall_html(report).find("<div class=\"meta\">Generated 2026-10-30T09:00:00.000Z &middot; <b>list cut "
                                       "at the export cap</b></div>"),
              std::string::npos);
}

TEST(RecallRender, AnEmptyRecallShowsZerosDashesAndNoFailureSection) {
    // Without jobs the summary has no times, which tests the dashes, and no failures, which tests
    // the missing section.
    auto report = printer::lot_recall_of("L", {});
    report.generated_at = "g";
    const auto page = recall_html(report);
    EXPECT_NE(page.find("<div class=\"meta\">- &ndash; - &middot; lines:  &middot; products:  &middot; orders: "
                        "</div>"),
              std::string::npos);
    EXPECT_NE(page.find("<span class=\"\"><b>0</b> failed</span>"), std::string::npos);
    EXPECT_EQ(page.find("Failures and unverified codes"), std::string::npos);
    // Checking the end of the page shows that the last table keeps its headings with no rows and
    // that nothing follows it.
    EXPECT_TRUE(page.ends_with("<h2>Every job</h2><table><tr><th>Time</th><th>Line</th><th>Printer</th><th>Lot / "
                               "batch</th><th>Product</th><th>Code</th><th>Outcome</th><th>Verification</th></tr>"
                               "</table></body></html>"));
}

TEST(RecallRender, TheJsonTextKeepsTheRecordsFieldOrder) {
    auto one = job(7, "p", "ok", "sent");
    one.invocation_id = 3;
    // Given as b then a but expected as a then b, because nlohmann::json sorts object keys. The
    // report's own keys keep the written order only because they go through the writer.
    one.fields = {{"b", 1}, {"a", 2}};
    auto report = printer::lot_recall_of("L", {one});
    report.generated_at = "g";
    // The one optional value that is set, invocation_id, appears as a number and the others as
    // null. The job counts as printed with the confirmation "sent", yet codes stays 0 because it
    // has no code.
    EXPECT_EQ(recall_report_json_text(report),
              R"({"lot":"L","generated_at":"g","summary":{"jobs":1,"printed":1,"failed":0,"verified":0,)"
              R"("unverified":0,"pending":0,"codes":0,"first_ts":"2026-10-30T08:00:07.000Z",)"
              R"("last_ts":"2026-10-30T08:00:07.000Z","lines":[],"products":[],"orders":[],"truncated":false},)"
              R"("printers":[{"printer_id":"p","line":null,"jobs":1,"printed":1,"failed":0,"unverified":0,)"
              R"("first_ts":"2026-10-30T08:00:07.000Z","last_ts":"2026-10-30T08:00:07.000Z","first_code":null,)"
              R"("last_code":null}],"failures":[],"jobs":[{"id":7,"ts":"2026-10-30T08:00:07.000Z",)"
              R"("printer_id":"p","line":null,"invocation_id":3,"source":"flow","order":null,"batch":null,)"
              R"("lot":null,"product":null,"code":null,"message":null,"fields":{"a":2,"b":1},"counter":null,)"
              R"("status":"ok","detail":"","duration_ms":0,"confirmation":"sent","verify_state":"none",)"
              R"("verify_reason":null,"verify_method":null,"verify_deadline":null,"verify_at":null,)"
              R"("scanned_code":null,"printed":true}]})");
}

}  // namespace
}  // namespace kelm::assurance
