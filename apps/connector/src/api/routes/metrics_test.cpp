/*
 * Pins the exposition text down to the byte, along with the bucket edges, label escaping and
 * number format behind it. The tests fill SeriesTotal values by hand or through record() and pass
 * them either straight to render_metrics() or through FixedMetrics to metrics_response(). The
 * expected histogram lines come from buckets(), which keeps its own copy of the bounds, so a
 * changed bound in the renderer fails here. The last test sends a request through a built router
 * to check that the route is mounted.
 */
#include "api/routes/metrics.hpp"

#include <gtest/gtest.h>

#include <cmath>

#include "api/api_test_support.hpp"

namespace kelm::api::routes {
namespace {

// Records one latency into its bin as the insight store does.
void record(SeriesTotal& s, std::uint64_t us) {
    // Eight bins per doubling: 4900 µs gives 8 * log2(4900), about 98.07, so bin 98. Values below
    // 2 are sent to bin 0 first, since log2(0) is minus infinity and cannot be cast to an index.
    // The cap keeps 2^32 µs, about 71.6 minutes, and longer in bin 255.
    const std::size_t bin =
        us < 2 ? 0 : std::min<std::size_t>(255, static_cast<std::size_t>(std::floor(8 * std::log2(double(us)))));
    ++s.histogram[bin];
    ++s.count;
    s.sum_us += us;
}

// A source whose switch and data the test sets directly. snapshot() hands out a copy, so the
// sorting in render_metrics() leaves data as it was.
struct FixedMetrics : MetricsSource {
    bool on = true;
    MetricsSnapshot data;
    bool enabled() const override { return on; }
    MetricsSnapshot snapshot() const override { return data; }
};

// The counts are cumulative, as on the page, and there must be thirteen of them because the loop
// indexes without a check. The total fills both +Inf and _count.
std::string buckets(std::string_view name, std::string_view labels, std::vector<int> counts, int total,
                    std::string_view sum) {
    // Written as prometheus_float() prints them, so a whole number has no decimal point.
    static const char* bounds[] = {"0.005", "0.01", "0.025", "0.05", "0.1", "0.25", "0.5",
                                   "1",     "2.5",  "5",     "10",   "30",  "60"};
    std::string out;
    for (std::size_t i = 0; i < 13; ++i)
        out += fmt::format("{}_bucket{{{},le=\"{}\"}} {}\n", name, labels, bounds[i], counts[i]);
    out += fmt::format("{}_bucket{{{},le=\"+Inf\"}} {}\n", name, labels, total);
    out += fmt::format("{}_sum{{{}}} {}\n{}_count{{{}}} {}\n", name, labels, sum, name, labels, total);
    return out;
}

TEST(Metrics, GoldenPage) {
    FixedMetrics source;
    // The fields that are not named here start at zero, which is why the expected page has 0
    // retries for this series.
    SeriesTotal erp{SeriesKind::system_call, "erp.local", "http"};
    record(erp, 4'900);       // just past the 5 ms bucket's last whole bin
    record(erp, 70'000'000);  // beyond 60 s: only +Inf, sum and count
    erp.errors = 1;
    SeriesTotal pos{SeriesKind::run, "pos"};
    // Three times 3000 µs lands in bin 92, which ends at about 3158 µs, so all thirteen buckets
    // show 3 and the sum is 9000 µs, or 0.009 s.
    for (int i = 0; i < 3; ++i) record(pos, 3'000);
    pos.retries = 2;
    // The system call is put first on purpose of the check: the page must still start with the run
    // family.
    source.data.series = std::vector{erp, pos};
    source.data.flow_names = {{"pos", "POS sync"}};
    source.data.breaches = {{"pos", "latency_p95"}, {"pos", "success_rate"}};
    // The numbers are sent 5, failed 1, retried 2 and dropped 3. They all differ, so a mixed-up
    // field shows in the expected text.
    source.data.siem = std::vector<SiemSinkCounters>{{"syslog-1", "syslog", 5, 1, 2, 3}};

    const std::string run = R"(flow="pos",name="POS sync")";
    const std::string sys = R"(system="erp.local",kind="http")";
    // Written out in full and not built with the renderer's own helpers. The system call sum is
    // 4900 + 70000000 µs, which prints as 70.0049 seconds.
    const std::string expected =
        "# HELP kelm_loom_runs_total Total source records run through a flow\n"
        "# TYPE kelm_loom_runs_total counter\n"
        "kelm_loom_runs_total{" +
        run +
        "} 3\n"
        "# HELP kelm_loom_run_errors_total Failed attempts of source records run through a flow (retries included)\n"
        "# TYPE kelm_loom_run_errors_total counter\n"
        "kelm_loom_run_errors_total{" +
        run +
        "} 0\n"
        "# HELP kelm_loom_run_retries_total Transient failures that asked for a retry (source records run through a "
        "flow)\n"
        "# TYPE kelm_loom_run_retries_total counter\n"
        "kelm_loom_run_retries_total{" +
        run +
        "} 2\n"
        "# HELP kelm_loom_run_duration_seconds Latency of source records run through a flow\n"
        "# TYPE kelm_loom_run_duration_seconds histogram\n" +
        buckets("kelm_loom_run_duration_seconds", run, {3, 3, 3, 3, 3, 3, 3, 3, 3, 3, 3, 3, 3}, 3, "0.009") +
        "# HELP kelm_loom_system_calls_total Total calls to an external system\n"
        "# TYPE kelm_loom_system_calls_total counter\n"
        "kelm_loom_system_calls_total{" +
        sys +
        "} 2\n"
        "# HELP kelm_loom_system_call_errors_total Failed attempts of calls to an external system (retries included)\n"
        "# TYPE kelm_loom_system_call_errors_total counter\n"
        "kelm_loom_system_call_errors_total{" +
        sys +
        "} 1\n"
        "# HELP kelm_loom_system_call_retries_total Transient failures that asked for a retry (calls to an external "
        "system)\n"
        "# TYPE kelm_loom_system_call_retries_total counter\n"
        "kelm_loom_system_call_retries_total{" +
        sys +
        "} 0\n"
        "# HELP kelm_loom_system_call_duration_seconds Latency of calls to an external system\n"
        "# TYPE kelm_loom_system_call_duration_seconds histogram\n" +
        buckets("kelm_loom_system_call_duration_seconds", sys, {0, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1}, 2, "70.0049") +
        "# HELP kelm_loom_sla_breach 1 while a flow is out of its SLA target\n"
        "# TYPE kelm_loom_sla_breach gauge\n"
        "kelm_loom_sla_breach{flow=\"pos\",metric=\"latency_p95\"} 1\n"
        "kelm_loom_sla_breach{flow=\"pos\",metric=\"success_rate\"} 1\n"
        "# HELP kelm_loom_siem_events_total Events handled by a SIEM sink, by result\n"
        "# TYPE kelm_loom_siem_events_total counter\n"
        "kelm_loom_siem_events_total{sink=\"syslog-1\",kind=\"syslog\",result=\"sent\"} 5\n"
        "kelm_loom_siem_events_total{sink=\"syslog-1\",kind=\"syslog\",result=\"failed\"} 1\n"
        "kelm_loom_siem_events_total{sink=\"syslog-1\",kind=\"syslog\",result=\"dropped\"} 3\n"
        "# HELP kelm_loom_siem_retries_total Batch retries of a SIEM sink\n"
        "# TYPE kelm_loom_siem_retries_total counter\n"
        "kelm_loom_siem_retries_total{sink=\"syslog-1\",kind=\"syslog\"} 2\n";
    const http::Response r = metrics_response(&source);
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(testing::header_of(r, "content-type"), "text/plain; version=0.0.4");
    EXPECT_EQ(r.body, expected);
}

// A disabled source and a null one must give the same 404, while an enabled source with nothing to
// report gives 200 and an empty body.
TEST(Metrics, SwitchedOffAndEmpty) {
    FixedMetrics source;
    source.on = false;
    // The casts give both list elements the same type, which the loop needs to deduce the list.
    for (const MetricsSource* s :
         {static_cast<const MetricsSource*>(&source), static_cast<const MetricsSource*>(nullptr)}) {
        const http::Response off = metrics_response(s);
        EXPECT_EQ(off.status, 404);
        EXPECT_EQ(off.body, "metrics are off: set insight.metrics.enabled\n");
        // 44 visible characters and the line feed at the end.
        EXPECT_EQ(off.body.size(), 45u);
        EXPECT_EQ(testing::header_of(off, "content-type"), "text/plain; charset=utf-8");
    }
    source.on = true;
    // The series stay unset and there are no breaches, so each block of the page is skipped in its
    // own way.
    source.data.siem = std::vector<SiemSinkCounters>{};  // set up, but no sink
    const http::Response empty = metrics_response(&source);
    EXPECT_EQ(empty.status, 200);
    EXPECT_EQ(empty.body, "");
}

TEST(Metrics, OnlyTheFamiliesThatHaveSeries) {
    SeriesTotal run{SeriesKind::run, "b"};
    SeriesTotal earlier{SeriesKind::run, "a"};
    MetricsSnapshot snap;
    // Given as b, then a, to show that the renderer sorts by name. Neither has a record, and both
    // still get their samples with value 0.
    snap.series = std::vector{run, earlier};
    const std::string body = render_metrics(snap);
    EXPECT_EQ(body.find("system_call"), std::string::npos);
    EXPECT_LT(body.find(R"(kelm_loom_runs_total{flow="a",name="a"} 0)"),
              body.find(R"(kelm_loom_runs_total{flow="b",name="b"} 0)"));
}

// Records one latency per case and looks for the first bucket that counts it. A bin counts for a
// bound only if it ends at or below it, so a latency just under a bound, or right on it, can fall
// to the next bucket.
TEST(Metrics, BucketEdges) {
    struct Case {
        std::uint64_t us;
        std::string first_bound_holding;  // smallest le whose bucket counts it
    };
    // One second goes to bin 159, which ends at 2^20 = 1048576 µs, past the 1 s bound, so 2.5 is
    // the first bucket to hold it. In the same way 60 s goes to bin 206, which ends at about 61.5
    // million µs, and only +Inf is left.
    const std::vector<Case> cases = {{0, "0.005"},    {1, "0.005"},         {4'860, "0.005"},  {4'900, "0.01"},
                                     {9'700, "0.01"}, {60'000'000, "+Inf"}, {1'000'000, "2.5"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.us);
        SeriesTotal s{SeriesKind::run, "f"};
        record(s, c.us);
        MetricsSnapshot snap;
        snap.series = std::vector{s};
        const std::string body = render_metrics(snap);
        const auto at = body.find(fmt::format("le=\"{}\"}} 1", c.first_bound_holding));
        ASSERT_NE(at, std::string::npos) << body;
        // Every bucket before it still counts 0.
        const auto before = body.substr(0, at);
        // The search starts at the histogram's TYPE line because the runs_total sample above it is
        // also 1 and would match.
        EXPECT_EQ(before.find("} 1\n", before.find("# TYPE kelm_loom_run_duration_seconds")), std::string::npos);
    }
}

TEST(Metrics, LabelsAndEscaping) {
    EXPECT_EQ(escape_label_value("a\"b\\c\nd"), "a\\\"b\\\\c\\nd");
    EXPECT_EQ(escape_label_value("\\\""), "\\\\\\\"");  // the quote step leaves the doubled backslash alone
    // Covers the three cases of the display name: set, set but empty, and, with "gone", not in the
    // map at all.
    const std::map<std::string, std::string> names = {{"named", "Named flow"}, {"blank", ""}};
    EXPECT_EQ(series_labels({SeriesKind::run, "named"}, names), R"(flow="named",name="Named flow")");
    EXPECT_EQ(series_labels({SeriesKind::run, "blank"}, names), R"(flow="blank",name="blank")");
    EXPECT_EQ(series_labels({SeriesKind::run, "gone"}, names), R"(flow="gone",name="gone")");
    EXPECT_EQ(series_labels({SeriesKind::system_call, "h\"1", "sql"}, names), R"(system="h\"1",kind="sql")");
}

TEST(Metrics, FloatsWithoutExponent) {
    // 0.1 + 0.2 needs all 17 digits to read back as the same double, and 1e-6 is a value that
    // general notation would print with an exponent.
    const std::vector<std::pair<double, std::string>> cases = {
        {2.5, "2.5"}, {5, "5"}, {0.005, "0.005"}, {1e-6, "0.000001"}, {0.1 + 0.2, "0.30000000000000004"}, {60, "60"}};
    for (const auto& [value, text] : cases) EXPECT_EQ(prometheus_float(value), text);
}

TEST(Metrics, MountedOnTheRouter) {
    using namespace testing;
    auto source = std::make_shared<FixedMetrics>();
    RouterOptions options = router_options();
    // Has to be set before the options are moved into build_router().
    options.state->metrics = source;
    auto router = build_router(std::move(options));
    auto request = make_request("GET", "/metrics", {bearer()});
    const auto ex = exchange(*router, request);
    EXPECT_EQ(ex.response.status, 200);
    EXPECT_EQ(header_of(ex.response, "content-type"), "text/plain; version=0.0.4");
}

}  // namespace
}  // namespace kelm::api::routes
