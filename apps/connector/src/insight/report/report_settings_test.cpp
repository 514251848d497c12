/*
 * Checks how a month's report becomes a mail and how the report settings are chosen and installed.
 * The first test renders a fixed month and compares subject, text and attachments. The second runs
 * the fallback rules on settings it builds itself and installs nothing. The third changes the
 * settings of the whole process, so it reads the defaults before it installs.
 */
#include "insight/report/report_settings.hpp"

#include <gtest/gtest.h>

#include "insight/report/report_render.hpp"

namespace kelm::insight {
namespace {

// Sets the labels and totals and leaves the rest at its defaults. The totals differ from one
// another, so two swapped lines in the mail text would show.
MonthlyReport march() {
    MonthlyReport r;
    r.month = "2025-03";
    r.title = "Plant A";
    r.timezone = "UTC";
    r.totals.requests = 1234567;
    r.totals.errors = 12;
    r.totals.retries = 3;
    r.totals.availability = 99.5;
    r.totals.p95_ms = 12.25;
    r.totals.breaches = 2;
    r.totals.incidents = 4;
    return r;
}

TEST(ReportMail, SubjectTextAndAttachmentsInOrder) {
    const auto report = march();
    const ReportMail mail = service_report_mail(report);
    EXPECT_EQ(mail.subject, "Plant A service report 2025-03");
    EXPECT_EQ(mail.text,
              "Plant A service report 2025-03\n\nAvailability 99.50 %\nRuns 1234567\nErrors 12\nRetries 3\n"
              "p95 latency 12.25 ms\nSLA breaches 2\nAlerts raised 4\n\n"
              "The full report is attached as HTML with the tables as CSV.");
    EXPECT_EQ(mail.html, service_report_html(report));
    // The order counts as much as the names: the checks below take attachment 0 as the HTML page
    // and attachment 4 as the breaches table.
    const std::vector<std::string> names = {"service-report-2025-03.html",         "service-report-2025-03-flows.csv",
                                            "service-report-2025-03-systems.csv",  "service-report-2025-03-daily.csv",
                                            "service-report-2025-03-breaches.csv", "service-report-2025-03-incidents.csv"};
    // Stops the test on a wrong count, because the loop and the fixed indexes below would read
    // past the end of a shorter list.
    ASSERT_EQ(mail.attachments.size(), names.size());
    for (std::size_t i = 0; i < names.size(); ++i) EXPECT_EQ(mail.attachments[i].filename, names[i]);
    EXPECT_EQ(mail.attachments[0].content, mail.html);
    // A month without breaches still carries the header line of the part.
    EXPECT_EQ(mail.attachments[4].content, "flow_id,flow,metric,opened_at,closed_at,minutes,detail\r\n");
}

TEST(ReportSettings, TitleFallbackAndSmtpChoice) {
    // Unset, blank and empty titles give way to the fallback. A title with text is kept as
    // written, outer spaces included.
    const struct {
        std::optional<std::string> title;
        const char* expected;
    } titles[] = {{std::nullopt, "Line 3"}, {"   ", "Line 3"}, {"", "Line 3"}, {" Plant ", " Plant "}};
    for (const auto& c : titles) {
        ReportConfig report;
        report.title = c.title;
        EXPECT_EQ(make_report_settings(report, std::nullopt, "Line 3").title, c.expected);
    }

    telemetry::EmailAlertConfig alerts;
    alerts.smtp_host = "alerts.example.com";
    alerts.to = {"ops@example.com"};
    ReportSettings only_alerts = make_report_settings({}, alerts, "x");
    // A null pointer must end the test here, since the next checks dereference it.
    ASSERT_NE(report_smtp(only_alerts), nullptr);
    EXPECT_EQ(report_smtp(only_alerts)->smtp_host, "alerts.example.com");
    EXPECT_EQ(report_recipients(only_alerts, *report_smtp(only_alerts)), alerts.to);

    ReportConfig own;
    own.email = alerts;
    own.email->smtp_host = "report.example.com";
    // The copied SMTP settings still hold the alerts' `to` list, so this also shows that the
    // report's own recipients win over it.
    own.recipients = {"boss@example.com"};
    ReportSettings both = make_report_settings(own, alerts, "x");
    EXPECT_EQ(report_smtp(both)->smtp_host, "report.example.com");
    EXPECT_EQ(report_recipients(both, *report_smtp(both)), own.recipients);
    EXPECT_EQ(report_smtp(make_report_settings({}, std::nullopt, "x")), nullptr);
}

// The one test of this program that installs settings: the first stays.
TEST(ReportSettings, DefaultsUntilInstalledThenFixed) {
    // Must be read before the first install, which lasts for the rest of the process.
    const ReportSettings before = report_settings();
    EXPECT_EQ(before.title, "Kelm Loom");
    EXPECT_EQ(before.report.timezone, "UTC");
    EXPECT_FALSE(before.report.schedule.enabled);
    EXPECT_EQ(before.report.schedule.day_of_month, 1u);
    EXPECT_EQ(before.report.schedule.hour, 6u);
    EXPECT_FALSE(before.alerts_email);

    ReportConfig first;
    first.timezone = "Europe/Berlin";
    EXPECT_TRUE(install_report_settings(make_report_settings(first, std::nullopt, "First")));
    // These settings carry the default timezone, so the two reads below would reveal even a
    // partial overwrite.
    EXPECT_FALSE(install_report_settings(make_report_settings({}, std::nullopt, "Second")));
    EXPECT_EQ(report_settings().title, "First");
    EXPECT_EQ(report_settings().report.timezone, "Europe/Berlin");
}

}  // namespace
}  // namespace kelm::insight
