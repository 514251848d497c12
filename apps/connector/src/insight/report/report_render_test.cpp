/*
 * Checks the CSV, HTML and JSON forms of the report against literal expected output. fixed_report
 * builds one report whose values hit the formatting edges, the golden tests compare whole outputs
 * made from it, and smaller tests cover an empty month, the text helpers and the JSON nulls. Tests
 * that need a report build their own, so clearing a list in one does not reach another. The golden
 * comparisons are exact, so a deliberate change in wording, style or field order needs the
 * expected text changed too.
 */
#include "insight/report/report_render.hpp"

#include <gtest/gtest.h>

#include "insight/report/report_json.hpp"

namespace kelm::insight {
namespace {

constexpr std::int64_t kOpened = 1741168800000;  // 2025-03-05T10:00:00Z, 11:00 in Berlin

// Sets key, name and requests and leaves the rest at the record's defaults, on which the expected
// texts rely: availability 100, empty kind, no target, met unset.
ReportRow row(std::string key, std::string name, std::uint64_t requests) {
    ReportRow r;
    r.key = std::move(key);
    r.name = std::move(name);
    r.requests = requests;
    return r;
}

// Every edge the page and the tables must get right, in one report.
MonthlyReport fixed_report() {
    MonthlyReport r;
    r.month = "2025-03";
    // Needs escaping for the tag, the ampersand and the apostrophe on the page, while the JSON
    // keeps it as it is.
    r.title = "<b>Ops</b> & Bob's";
    r.timezone = "Europe/Berlin";
    // Midnight on 1 March and on 1 April in Berlin. The clocks go forward on 30 March, so the
    // offsets are one and two hours and the span is 743 hours, not 744.
    r.from = 1740783600000;
    r.to = 1743458400000;
    r.generated_at = 1743581700000;  // 2025-04-02T08:15:00Z
    // Positional, in the order of the JSON totals: requests, errors, retries, availability, p95,
    // flows with target, flows met, breaches, incidents. They need not agree with the rows: 1234
    // breaches against one listed shows that totals are printed as given.
    r.totals = {1234567, 7, 2, 99.5, 12.5, 1, 0, 1234, 1};

    ReportRow f1 = row("f1", "=SUM(A1)", 1234567);
    f1.errors = 7;
    f1.retries = 2;
    f1.availability = 99.5;
    f1.avg_ms = 1.25;
    f1.p50_ms = 1;
    f1.p95_ms = 12.5;
    f1.p99_ms = 20;
    f1.max_ms = 30.25;
    // The first two values are the p95 limit in ms and the success rate as a fraction, which the
    // CSV shows as 800 and 99.5.
    f1.target = pipeline::model::SlaTarget{800.0, 0.995, std::nullopt, std::nullopt};
    f1.met = false;
    f1.breaches = 1;
    f1.breach_minutes = 3;
    // In CSV this name needs the apostrophe, the quoting and the doubled quotes at once; on the
    // page it needs entities.
    ReportRow f3 = row("f3", "-x,\"y\"", 0);
    f3.target = pipeline::model::SlaTarget{std::nullopt, 0.995, 15, std::nullopt};
    f3.met = true;
    // f2 has neither target nor met, which gives empty CSV fields and dashes on the page; the
    // comma in its name needs quoting but no apostrophe.
    r.flows = {f1, row("f2", "a,b", 0), f3};
    ReportRow erp = row("erp", "erp", 1000);
    erp.kind = "http";
    r.systems = {erp};
    r.days = {{"2025-03-01", 200, 0, 100}, {"2025-03-02", 100, 1, 99}};
    r.breaches = {{"f1", "=SUM(A1)", "success_rate", kOpened, std::nullopt, 3, "below 99.5 %"}};
    // The 30 seconds show in the CSV time, 10:00:30Z, and are dropped on the page, 11:00.
    r.incidents = {{kOpened + 30'000, "warning", "sla", "SLA <breach>", "it's \"down\""}};
    return r;
}

// A copy, since the renderer's constant sits in an unnamed namespace and cannot be reached from
// here; the joined text must stay identical to the byte.
constexpr std::string_view kStyle =
    "body{font:14px/1.45 system-ui,sans-serif;margin:2rem auto;max-width:1100px;color:#1a1a1a;padding:0 1rem}"
    "h1{font-size:1.6rem;margin:0}h2{font-size:1.1rem;margin:1.6rem 0 .4rem}.muted{color:#666}"
    "table{border-collapse:collapse;width:100%;font-size:13px}"
    "th,td{border-bottom:1px solid #ddd;padding:.3rem .5rem;text-align:left}th{background:#f4f4f4}"
    ".kpis{display:flex;gap:1rem;flex-wrap:wrap;margin:1rem 0}"
    ".kpis div{border:1px solid #ddd;border-radius:6px;padding:.6rem 1rem;min-width:110px}"
    ".kpis b{display:block;font-size:1.4rem}.kpis span{color:#666;font-size:12px}"
    ".ok{color:#0a7d33;font-weight:600}.bad{color:#b3261e;font-weight:600}"
    ".bar{display:inline-block;height:8px;background:#4a7bd0;border-radius:2px}";

constexpr std::string_view kClosing =
    "<p class=\"muted\">Availability = successful runs / runs. Percentiles come from merged latency histograms "
    "(\u00b14.4 %). Totals count every source record once per flow; the system table counts each call to an "
    "external system.</p></body></html>";

TEST(ReportRender, CsvPartsGolden) {
    const auto report = fixed_report();
    const struct {
        const char* part;
        const char* csv;
    } cases[] = {
        {"flows",
         "flow_id,flow,requests,errors,retries,availability_pct,avg_ms,p50_ms,p95_ms,p99_ms,max_ms,target_p95_ms,"
         "target_success_pct,sla_met,breaches,breach_minutes\r\n"
         "f1,'=SUM(A1),1234567,7,2,99.5,1.25,1,12.5,20,30.25,800,99.5,no,1,3\r\n"
         "f2,\"a,b\",0,0,0,100,0,0,0,0,0,,,,0,0\r\n"
         "f3,\"'-x,\"\"y\"\"\",0,0,0,100,0,0,0,0,0,,99.5,yes,0,0\r\n"},
        {"systems",
         "system,kind,requests,errors,retries,availability_pct,avg_ms,p50_ms,p95_ms,p99_ms,max_ms\r\n"
         "erp,http,1000,0,0,100,0,0,0,0,0\r\n"},
        {"daily", "date,requests,errors,availability_pct\r\n2025-03-01,200,0,100\r\n2025-03-02,100,1,99\r\n"},
        {"breaches",
         "flow_id,flow,metric,opened_at,closed_at,minutes,detail\r\n"
         "f1,'=SUM(A1),success_rate,2025-03-05T10:00:00Z,,3,below 99.5 %\r\n"},
        {"incidents",
         "time,severity,kind,title,message\r\n2025-03-05T10:00:30Z,warning,sla,SLA <breach>,\"it's \"\"down\"\"\"\r\n"},
    };
    for (const auto& c : cases) EXPECT_EQ(service_report_csv(report, c.part).value(), c.csv) << c.part;
    // Part names are case-sensitive, so a capital F is refused and the name quoted back.
    EXPECT_EQ(service_report_csv(report, "Flows").error().message,
              "part must be one of flows, systems, daily, breaches, incidents, not 'Flows'");
}

// The tab field is guarded but not quoted, since a tab is not among the characters that force
// quotes, and the empty last field adds nothing after its comma.
TEST(ReportRender, CsvLineGuardsEveryLeadingSign) {
    // Unlike the shared CSV field, a number with a sign is guarded too.
    EXPECT_EQ(csv_line({"-12", "+1", "@a", "\tx", "plain", ""}), "'-12,'+1,'@a,'\tx,plain,\r\n");
    // A carriage return meets both rules: the apostrophe first, then quotes around the whole
    // field.
    EXPECT_EQ(csv_line({"\rx"}), "\"'\rx\"\r\n");
}

// Berlin's offset differs between the dates shown: 08:15 UTC on 2 April reads 10:15, while 10:00
// UTC on 5 March reads 11:00.
TEST(ReportRender, HtmlPageGolden) {
    const std::string expected =
        std::string("<!DOCTYPE html><html lang=\"en\"><head><meta charset=\"utf-8\"><title>&lt;b&gt;Ops&lt;/b&gt; "
                    "&amp; Bob&#39;s - service report 2025-03</title><style>") +
        std::string(kStyle) +
        "</style></head><body><h1>&lt;b&gt;Ops&lt;/b&gt; &amp; Bob&#39;s</h1><p class=\"muted\">Monthly service "
        "report 2025-03 &middot; time zone Europe/Berlin &middot; generated 2025-04-02 10:15</p>"
        "<div class=\"kpis\"><div><b>99.50 %</b><span>availability</span></div><div><b>1,234,567</b><span>runs</span>"
        "</div><div><b>7</b><span>errors</span></div><div><b>2</b><span>retries</span></div><div><b>12.5 ms</b>"
        "<span>p95 latency</span></div><div><b>1234</b><span>SLA breaches</span></div></div>"
        "<p>0 of 1 flows with a target met it.</p>"
        "<h2>Flows</h2><table><thead><tr><th>Flow</th><th>Runs</th><th>Errors</th><th>Retries</th><th>Availability</th>"
        "<th>Latency p50 / p95 / p99 (ms)</th><th>Target</th><th>SLA</th></tr></thead><tbody>"
        "<tr><td>=SUM(A1)</td><td>1,234,567</td><td>7</td><td>2</td><td>99.50 %</td><td>1 / 12.5 / 20</td>"
        "<td>99.5 % ok, p95 \u2264 800 ms</td><td><span class=\"bad\">missed</span></td></tr>"
        "<tr><td>a,b</td><td>0</td><td>0</td><td>0</td><td>100.00 %</td><td>0 / 0 / 0</td><td>-</td><td>-</td></tr>"
        "<tr><td>-x,&quot;y&quot;</td><td>0</td><td>0</td><td>0</td><td>100.00 %</td><td>0 / 0 / 0</td>"
        "<td>99.5 % ok</td><td><span class=\"ok\">met</span></td></tr></tbody></table>"
        "<h2>External systems</h2><table><thead><tr><th>System</th><th>Kind</th><th>Calls</th><th>Errors</th>"
        "<th>Retries</th><th>Availability</th><th>Latency p50 / p95 / p99 (ms)</th></tr></thead><tbody>"
        "<tr><td>erp</td><td>http</td><td>1,000</td><td>0</td><td>0</td><td>100.00 %</td><td>0 / 0 / 0</td></tr>"
        "</tbody></table>"
        "<h2>SLA breaches</h2><table><thead><tr><th>Flow</th><th>Metric</th><th>Opened</th><th>Closed</th>"
        "<th>Minutes</th><th>Detail</th></tr></thead><tbody><tr><td>=SUM(A1)</td><td>success_rate</td>"
        "<td>2025-03-05 11:00</td><td>still open</td><td>3</td><td>below 99.5 %</td></tr></tbody></table>"
        "<h2>Incidents (alerts raised)</h2><table><thead><tr><th>Time</th><th>Severity</th><th>Kind</th><th>Title</th>"
        "<th>Message</th></tr></thead><tbody><tr><td>2025-03-05 11:00</td><td>warning</td><td>sla</td>"
        "<td>SLA &lt;breach&gt;</td><td>it&#39;s &quot;down&quot;</td></tr></tbody></table>"
        "<h2>Volume by day</h2><table><thead><tr><th>Day</th><th>Runs</th><th>Errors</th><th>Availability</th>"
        "<th></th></tr></thead><tbody><tr><td>2025-03-01</td><td>200</td><td>0</td><td>100.00 %</td>"
        "<td><span class=\"bar\" style=\"width:200px\"></span></td></tr><tr><td>2025-03-02</td><td>100</td><td>1</td>"
        "<td>99.00 %</td><td><span class=\"bar\" style=\"width:100px\"></span></td></tr></tbody></table>" +
        std::string(kClosing);
    EXPECT_EQ(service_report_html(fixed_report()), expected);
}

// The lists left at their defaults are empty, so each section must show its sentence in place of a
// table. Searching for pieces lets a failure name the one that is absent.
TEST(ReportRender, EmptyMonthPage) {
    MonthlyReport r;
    r.month = "2025-03";
    r.title = "T";
    r.timezone = "Not/AZone";  // local times fall back to UTC
    r.generated_at = 1741168800000;
    r.partial = true;
    const std::string html = service_report_html(r);
    for (const char* piece :
         {"generated 2025-03-05 10:00</p>", " &middot; <b>month in progress</b> &middot; generated",
          "<p>No flow has an SLA target (set <code>sla</code> on a flow tab).</p>",
          "<h2>Flows</h2><p class=\"muted\">No flow ran this month.</p>",
          "<p class=\"muted\">No external system was called this month.</p>",
          "<p class=\"muted\">No SLA breach this month.</p>", "<p class=\"muted\">No alert was raised this month.</p>",
          "<p class=\"muted\">No runs were recorded this month.</p>"})
        EXPECT_NE(html.find(piece), std::string::npos) << piece;
    for (const auto part : kReportCsvParts) {
        const std::string csv = service_report_csv(r, part).value();
        // The first line end found is also the last two characters, so exactly one line was
        // written.
        EXPECT_EQ(csv.find("\r\n"), csv.size() - 2) << part;  // the header line alone
    }
    // Days without runs: every bar 0 px.
    r.days = {{"2025-03-01", 0, 0, 100}, {"2025-03-02", 0, 0, 100}};
    // The peak of 0 is raised to 1 before dividing, so each width is 0 * 200 / 1 = 0. The table
    // still appears, because there are day rows even without runs.
    const std::string zero = service_report_html(r);
    EXPECT_EQ(zero.find("width:200px"), std::string::npos);
    // Reaches from the end of the first day's bar into the second row, which ties the 0 px to 1
    // March.
    EXPECT_NE(zero.find("width:0px\"></span></td></tr><tr><td>2025-03-02"), std::string::npos);
}

TEST(ReportRender, TextHelpers) {
    const struct {
        std::uint64_t value;
        const char* text;
    } groups[] = {{0, "0"}, {999, "999"}, {1000, "1,000"}, {1234567, "1,234,567"},
                  {18446744073709551615ull, "18,446,744,073,709,551,615"}};
    // The values sit on both sides of the first comma, 999 and 1000, and end at the largest 64-bit
    // number, whose 20 digits leave a leading group of two.
    for (const auto& g : groups) EXPECT_EQ(group_thousands(g.value), g.text);
    EXPECT_EQ(html_escape("a&<>\"'b"), "a&amp;&lt;&gt;&quot;&#39;b");
    EXPECT_EQ(format_local_minute(1741168800000, "Asia/Kolkata"), "2025-03-05 15:30");
    // Far past year 9999, so local_time_of refuses it and the text is empty.
    EXPECT_EQ(format_local_minute(std::numeric_limits<std::int64_t>::max(), "UTC"), "");
}

TEST(ReportJson, FieldOrderNullsAndTargets) {
    auto r = fixed_report();
    // Clearing the list leaves the totals alone, so the expected text has an incident count of 1
    // beside an empty array.
    r.incidents.clear();
    r.flows.resize(1);
    // JSON has no NaN, so this p99 must come out as null while its neighbours stay numbers.
    r.flows[0].p99_ms = std::numeric_limits<double>::quiet_NaN();
    // Covers the null target and the null met. Its whole doubles print as 0.0 and 100.0, unlike
    // the bare 0 and 100 in the CSV.
    r.flows.push_back(row("f2", "B", 0));
    r.systems.clear();
    r.days.resize(1);
    const std::string json = serialize_monthly_report(r);
    EXPECT_EQ(json,
              "{\"month\":\"2025-03\",\"title\":\"<b>Ops</b> & Bob's\",\"timezone\":\"Europe/Berlin\","
              "\"from\":1740783600000,\"to\":1743458400000,\"generated_at\":1743581700000,\"partial\":false,"
              "\"totals\":{\"requests\":1234567,\"errors\":7,\"retries\":2,\"availability\":99.5,\"p95_ms\":12.5,"
              "\"flows_with_target\":1,\"flows_met\":0,\"breaches\":1234,\"incidents\":1},"
              "\"flows\":[{\"key\":\"f1\",\"name\":\"=SUM(A1)\",\"kind\":\"\",\"requests\":1234567,\"errors\":7,"
              "\"retries\":2,\"availability\":99.5,\"avg_ms\":1.25,\"p50_ms\":1.0,\"p95_ms\":12.5,\"p99_ms\":null,"
              "\"max_ms\":30.25,\"target\":{\"latency_p95_ms\":800.0,\"success_rate\":0.995},\"met\":false,"
              "\"breaches\":1,\"breach_minutes\":3},"
              "{\"key\":\"f2\",\"name\":\"B\",\"kind\":\"\",\"requests\":0,\"errors\":0,\"retries\":0,"
              "\"availability\":100.0,\"avg_ms\":0.0,\"p50_ms\":0.0,\"p95_ms\":0.0,\"p99_ms\":0.0,\"max_ms\":0.0,"
              "\"target\":null,\"met\":null,\"breaches\":0,\"breach_minutes\":0}],"
              "\"systems\":[],\"days\":[{\"date\":\"2025-03-01\",\"requests\":200,\"errors\":0,\"availability\":100.0}],"
              "\"breaches\":[{\"flow\":\"f1\",\"name\":\"=SUM(A1)\",\"metric\":\"success_rate\","
              "\"opened_at\":1741168800000,\"closed_at\":null,\"minutes\":3,\"detail\":\"below 99.5 %\"}],"
              "\"incidents\":[]}");
}

}  // namespace
}  // namespace kelm::insight
