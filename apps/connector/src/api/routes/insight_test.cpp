/*
 * Calls the insight operations directly as functions, with no router or HTTP server in between,
 * and checks the status, body and headers they return. The fixture supplies what a running service
 * would: a store in a temporary directory, a fixed clock and a mail sender that records instead of
 * sending. Tests change the settings or the store on a local copy of those inputs, call an
 * operation and compare the reply. Because the clock is fixed, the current month, the previous
 * month and a month to come are all known values.
 */
#include "api/routes/insight.hpp"

#include <gtest/gtest.h>

#include "insight/report/report_test_support.hpp"

namespace kelm::api::routes {
namespace {

using namespace insight::testing;
using nlohmann::json;

constexpr std::int64_t kMarch10 = 1773144000000;  // 2026-03-10T12:00:00Z

// One attempted mail, reduced to the parts the tests compare.
struct SentMail {
    std::vector<std::string> to;
    std::string subject;
};

// Each test gets its own store, sent list and refuse flag, since the framework builds a new
// fixture object per test.
class InsightApiTest : public ::testing::Test {
protected:
    // Builds fresh inputs around the shared store. Settings stay at their defaults, so a test that
    // needs mail or a time zone sets it on the returned copy.
    InsightInputs inputs(std::int64_t now = kMarch10) {
        InsightInputs in;
        in.store = store;
        // The time is captured by value, so every reading of the clock in one call gives the same
        // instant.
        in.now_ms = [now] { return now; };
        // The sender holds the fixture's this pointer, so the inputs must not outlive the test. It
        // reads refuse at call time, which lets a test switch to failure after building its
        // inputs.
        in.send = [this](const telemetry::EmailAlertConfig&, const std::vector<std::string>& to,
                         const insight::ReportMail& mail) -> Result<std::string> {
            // Recorded before the refusal check, so sent also counts attempts that then fail.
            sent.push_back({to, mail.subject});
            if (refuse) return fail("451 try later");
            return "sent to " + std::to_string(to.size()) + " recipient(s)";
        };
        return in;
    }
    // An empty list gives a config that has a server but no recipients, which is a separate
    // failure from having no config.
    static telemetry::EmailAlertConfig smtp(std::vector<std::string> to) {
        telemetry::EmailAlertConfig s;
        s.smtp_host = "127.0.0.1";
        s.from = "plant@example.com";
        s.to = std::move(to);
        return s;
    }
    static std::string header(const http::Response& r, std::string_view name) {
        auto v = r.header(name);
        return v ? std::string(*v) : std::string("<none>");
    }

    // Must stay above store: members are built in declaration order and long_store needs the
    // directory. Destruction runs in reverse, so the fixture lets go of the store before the
    // directory goes.
    StoreDir dir;
    std::shared_ptr<insight::InsightStore> store = long_store(dir);
    std::vector<SentMail> sent;
    bool refuse = false;
};

// With a null store each operation must answer 503 itself instead of dereferencing it.
TEST_F(InsightApiTest, WithoutStoreEveryOperationAnswers503) {
    auto in = inputs();
    in.store = nullptr;
    // Sending checks its mail settings before the store, so without a valid config and recipient
    // it would stop at 422 and never reach the 503.
    in.settings.report.email = smtp({"ops@example.com"});
    const json off = {{"error", std::string(kSlaRecordingOff)}, {"ok", false}};
    EXPECT_EQ(InsightApi::sla_health(in, std::nullopt).error().body, off);
    EXPECT_EQ(InsightApi::monthly_report(in, std::nullopt).error().status, 503);
    EXPECT_EQ(InsightApi::report_months(in).body, off);
    EXPECT_EQ(InsightApi::monthly_report_download(in, {}).status, 503);
    const auto send = InsightApi::send_monthly_report(in, std::nullopt);
    EXPECT_EQ(send.status, 503);
    EXPECT_EQ(send.body, off);
    // The SMTP and recipient checks come first.
    in.settings.report.email.reset();
    EXPECT_EQ(InsightApi::send_monthly_report(in, std::nullopt).status, 422);
}

// No range is accepted and falls back to a default. The names are case-sensitive, so 24H is
// refused although 24h is in the list.
TEST_F(InsightApiTest, HealthRange) {
    EXPECT_TRUE(InsightApi::sla_health(inputs(), std::nullopt));
    const auto refused = InsightApi::sla_health(inputs(), std::string("24H"));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().status, 400);
    EXPECT_EQ(refused.error().body["error"], "range must be 1h, 6h, 24h, 7d, 30d or 90d");
}

TEST_F(InsightApiTest, DownloadFailuresAndFormats) {
    // Each row has one bad value except the first, which has two and so fixes the order: the month
    // is judged before the format. A month of the wrong shape and one with a day appended fail
    // with different texts, and both are a 400.
    const struct {
        const char* what;
        MonthlyReportQuery query;
        int status;
        const char* error;
    } failures[] = {
        {"bad month before bad format", {"bad", "xml", std::nullopt}, 400, "month must be YYYY-MM"},
        {"format named", {"2026-02", "xml", std::nullopt}, 400, "format must be json, html or csv, not 'xml'"},
        {"part refused", {"2026-02", "csv", "Flows"}, 400,
         "part must be one of flows, systems, daily, breaches, incidents, not 'Flows'"},
        {"month to come", {"2026-04", std::nullopt, std::nullopt}, 400, "2026-04 has not started yet"},
        {"reader text", {"2026-03-01", std::nullopt, std::nullopt}, 400, "invalid digit found in string"},
    };
    for (const auto& c : failures) {
        const auto r = InsightApi::monthly_report_download(inputs(), c.query);
        EXPECT_EQ(r.status, c.status) << c.what;
        // Compares the whole body, so an additional key would fail too. Parsed objects compare
        // without regard to key order.
        EXPECT_EQ(json::parse(r.body), (json{{"error", c.error}, {"ok", false}})) << c.what;
    }

    auto in = inputs();
    // The zone comes from the settings, not the query, so even a request with no parameters fails
    // on it.
    in.settings.report.timezone = "Mars/Base";
    EXPECT_EQ(json::parse(InsightApi::monthly_report_download(in, {}).body)["error"],
              "unknown time zone 'Mars/Base'");

    // Without a month the download takes the current one. On 10 March that is 2026-03, still
    // running, hence partial. Sending a report has a different default: the month before.
    const auto current = InsightApi::monthly_report_download(inputs(), {});
    EXPECT_EQ(current.status, 200);
    EXPECT_EQ(header(current, "Content-Type"), "application/json");
    const json body = json::parse(current.body);
    EXPECT_EQ(body["month"], "2026-03");
    EXPECT_EQ(body["partial"], true);
    EXPECT_EQ(body["title"], "Kelm Loom");
    EXPECT_TRUE(current.body.starts_with("{\"month\":\"2026-03\",\"title\":"));  // field order

    // A one-digit month is accepted and written with two digits in the file name: 2026-2 becomes
    // 2026-02.
    const auto html = InsightApi::monthly_report_download(inputs(), {"2026-2", "html", std::nullopt});
    EXPECT_EQ(html.status, 200);
    EXPECT_EQ(header(html, "Content-Type"), "text/html; charset=utf-8");
    // The policy blocks scripts and every outside load and leaves only inline styles, so the page
    // has to carry its own styling.
    EXPECT_EQ(header(html, "Content-Security-Policy"), "default-src 'none'; style-src 'unsafe-inline'");
    EXPECT_EQ(header(html, "X-Content-Type-Options"), "nosniff");
    EXPECT_EQ(header(html, "Content-Disposition"), "inline; filename=\"service-report-2026-02.html\"");
    EXPECT_TRUE(html.body.starts_with("<!DOCTYPE html>"));

    // With no part named, CSV falls back to flows, and the file name shows which part was taken.
    const auto csv = InsightApi::monthly_report_download(inputs(), {"2026-02", "csv", std::nullopt});
    EXPECT_EQ(header(csv, "Content-Type"), "text/csv; charset=utf-8");
    EXPECT_EQ(header(csv, "X-Content-Type-Options"), "nosniff");
    EXPECT_EQ(header(csv, "Content-Disposition"), "attachment; filename=\"service-report-2026-02-flows.csv\"");
    EXPECT_TRUE(csv.body.starts_with("flow_id,flow,"));
    const auto daily = InsightApi::monthly_report_download(inputs(), {"2026-02", "csv", "daily"});
    EXPECT_EQ(header(daily, "Content-Disposition"), "attachment; filename=\"service-report-2026-02-daily.csv\"");
}

// The list holds the current month even with no runs in it, then the months that have runs, newest
// first. Which month a run belongs to depends on the report's time zone.
TEST_F(InsightApiTest, MonthsInTheReportZone) {
    auto in = inputs();
    in.settings.report.timezone = "Asia/Kolkata";
    EXPECT_EQ(InsightApi::report_months(in).body,
              (json{{"csv_parts", {"flows", "systems", "daily", "breaches", "incidents"}},
                    {"months", {"2026-03"}},
                    {"timezone", "Asia/Kolkata"}}));
    // 23:00 UTC on 31 January: its start is already February in Kolkata.
    runs_at(*store, "f", 1, 1769900400000 + kMinute);
    // 19:30 on the same day in Kolkata, so this run is December in both zones.
    runs_at(*store, "f", 1, 1767225600000 - 10 * kHour);  // 31 December 2025, 14:00 UTC
    // 18:00 UTC on 31 October starts at 23:30 in Kolkata: October's, as its
    // report takes it, though its middle is November.
    runs_at(*store, "f", 1, 1761934200000);
    // The run at 23:01 UTC on 31 January is 04:31 on 1 February in Kolkata, so February is listed
    // and January is not. November has no runs and is left out.
    EXPECT_EQ(InsightApi::report_months(in).body["months"], (json{"2026-03", "2026-02", "2025-12", "2025-10"}));
    in.settings.report.timezone = "UTC";
    // Same store, other zone: the late January run now counts as January, while December and
    // October stay.
    EXPECT_EQ(InsightApi::report_months(in).body["months"], (json{"2026-03", "2026-01", "2025-12", "2025-10"}));
}

// Walks through the checks in the order they apply: mail config, recipients, month, then the
// sender's own answer. Settings build up from step to step, so the order of the blocks matters.
TEST_F(InsightApiTest, SendChecksAndMonths) {
    auto in = inputs();
    EXPECT_EQ(InsightApi::send_monthly_report(in, std::nullopt).body,
              (json{{"error", "no SMTP config: set insight.report.email or telemetry.alerts.email"}, {"ok", false}}));
    in.settings.alerts_email = smtp({});
    EXPECT_EQ(InsightApi::send_monthly_report(in, std::nullopt).body,
              (json{{"error", "no recipients: set insight.report.recipients"}, {"ok", false}}));
    // The alerts' settings and their `to` list serve the report.
    in.settings.alerts_email = smtp({"ops@example.com"});
    // With no month given, the previous one is mailed: on 10 March that is 2026-02.
    EXPECT_EQ(InsightApi::send_monthly_report(in, std::nullopt).body,
              (json{{"detail", "sent to 1 recipient(s)"}, {"month", "2026-02"}, {"ok", true}}));
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].subject, "Kelm Loom service report 2026-02");
    EXPECT_EQ(sent[0].to, std::vector<std::string>{"ops@example.com"});

    in.settings.report.recipients = {"boss@example.com", "cfo@example.com"};
    // The running month may be mailed when it is named, though it is never the default.
    const auto current = InsightApi::send_monthly_report(in, SendReportBody{"2026-03"});
    EXPECT_EQ(current.body["month"], "2026-03");
    EXPECT_EQ(sent.back().to, in.settings.report.recipients);
    EXPECT_EQ(InsightApi::send_monthly_report(in, SendReportBody{"2026-13"}).body["error"], "month must be YYYY-MM");
    EXPECT_EQ(InsightApi::send_monthly_report(in, SendReportBody{"2026-04"}).status, 400);
    // January on the 10th mails December of the year before.
    auto january = inputs(1768046400000);  // 2026-01-10T12:00Z
    // Only the settings are copied, so the clock stays in January.
    january.settings = in.settings;
    EXPECT_EQ(InsightApi::send_monthly_report(january, std::nullopt).body["month"], "2025-12");

    // The sender now returns an error. That is reported as a 502 with the sender's text after a
    // fixed prefix, apart from the 4xx replies for bad requests.
    refuse = true;
    const auto refused = InsightApi::send_monthly_report(in, std::nullopt);
    EXPECT_EQ(refused.status, 502);
    EXPECT_EQ(refused.body["error"], "mail not sent: 451 try later");
    EXPECT_FALSE(store->report_sent());  // the route sets no mark
}

TEST_F(InsightApiTest, StorageErrorsWithTheirCauses) {
    {
        // The inner block gives the connection back before runs_at and the operations below need
        // the store.
        auto db = store->connection()->lock().value();
        ASSERT_TRUE(db.exec("DROP TABLE bucket"));
    }
    runs_at(*store, "f", 1, kMarch10 - kMinute);  // the flush must write
    // The reply must carry SQLite's own message, so that an operator can see the cause and not
    // just a 500.
    const auto months = InsightApi::report_months(inputs());
    EXPECT_EQ(months.status, 500);
    EXPECT_NE(months.body["error"].get<std::string>().find("no such table: bucket"), std::string::npos)
        << months.body.dump();
    const auto health = InsightApi::sla_health(inputs(), std::nullopt);
    ASSERT_FALSE(health);
    EXPECT_EQ(health.error().status, 500);
    const auto report = InsightApi::monthly_report(inputs(), std::string("2026-02"));
    ASSERT_FALSE(report);
    // The same missing table gives 400 here, not the 500 of the two calls above. The cause is
    // still in the text.
    EXPECT_EQ(report.error().status, 400);
    EXPECT_NE(report.error().body["error"].get<std::string>().find("no such table: bucket"), std::string::npos);
}

// A sender that throws, as opposed to one that returns an error, must not let the exception
// escape: it becomes a 500 with the exception's text, where a returned error gives 502.
TEST_F(InsightApiTest, AWorkerThatThrowsIsAFailedTask) {
    auto in = inputs();
    in.settings.alerts_email = smtp({"ops@example.com"});
    in.send = [](const telemetry::EmailAlertConfig&, const std::vector<std::string>&,
                 const insight::ReportMail&) -> Result<std::string> { throw std::runtime_error("boom"); };
    const auto reply = InsightApi::send_monthly_report(in, std::nullopt);
    EXPECT_EQ(reply.status, 500);
    EXPECT_EQ(reply.body["error"], "task failed: boom");
}

}  // namespace
}  // namespace kelm::api::routes
