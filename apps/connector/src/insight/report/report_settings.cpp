/*
 * Keeps the process's report settings, picks the mail server and recipients from them, and turns a
 * finished monthly report into a mail. make_report_settings settles the title,
 * install_report_settings stores the result once under a lock, and report_settings hands out
 * copies, so readers work without the lock. The schedule then calls report_smtp,
 * report_recipients, service_report_mail and send_service_report_mail in that order.
 */
#include "insight/report/report_settings.hpp"

#include <mutex>

#include <fmt/format.h>

#include "dsl/dsl_number.hpp"
#include "insight/report/report_render.hpp"

namespace kelm::insight {
namespace {

struct InstalledSettings {
    std::mutex mu;
    std::optional<ReportSettings> value;
};

InstalledSettings& installed() {
    static InstalledSettings cell;
    return cell;
}

bool blank(std::string_view text) {
    // Empty text counts as blank too, since nothing is found in it.
    return text.find_first_not_of(" \t\r\n\f\v") == std::string_view::npos;
}

}  // namespace

ReportSettings make_report_settings(ReportConfig report, std::optional<telemetry::EmailAlertConfig> alerts_email,
                                    std::string fallback_title) {
    ReportSettings out;
    // A title of spaces alone falls back as a missing one does. This must come before the move of
    // report on the next line.
    out.title = report.title && !blank(*report.title) ? *report.title : std::move(fallback_title);
    out.report = std::move(report);
    out.alerts_email = std::move(alerts_email);
    return out;
}

bool install_report_settings(ReportSettings settings) {
    auto& cell = installed();
    const std::lock_guard lock(cell.mu);
    // The first installation wins; a later one returns false and changes nothing.
    if (cell.value) return false;
    cell.value = std::move(settings);
    return true;
}

ReportSettings report_settings() {
    auto& cell = installed();
    const std::lock_guard lock(cell.mu);
    return cell.value ? *cell.value : ReportSettings{};
}

// The report's own SMTP settings go before those of the alerts. The pointer leads into settings
// and is valid only as long as that object is.
const telemetry::EmailAlertConfig* report_smtp(const ReportSettings& settings) {
    if (settings.report.email) return &*settings.report.email;
    if (settings.alerts_email) return &*settings.alerts_email;
    return nullptr;
}

std::vector<std::string> report_recipients(const ReportSettings& settings, const telemetry::EmailAlertConfig& smtp) {
    // An empty list in the report falls back to the recipients of the chosen SMTP settings.
    return settings.report.recipients.empty() ? smtp.to : settings.report.recipients;
}

ReportMail service_report_mail(const MonthlyReport& report) {
    ReportMail mail;
    const ReportTotals& t = report.totals;
    mail.subject = report.title + " service report " + report.month;
    mail.text = fmt::format(
        "{}\n\nAvailability {:.2f} %\nRuns {}\nErrors {}\nRetries {}\np95 latency {} ms\nSLA breaches {}\n"
        "Alerts raised {}\n\nThe full report is attached as HTML with the tables as CSV.",
        mail.subject, t.availability, t.requests, t.errors, t.retries, dsl::dsl_number_text(t.p95_ms), t.breaches,
        t.incidents);
    mail.html = service_report_html(report);
    // Copies the HTML, because the mail body needs it as well.
    mail.attachments.push_back({fmt::format("service-report-{}.html", report.month), mail.html});
    for (const auto part : kReportCsvParts) {
        auto csv = service_report_csv(report, part);
        // A table that yields no CSV is left out and the mail still goes ahead.
        if (!csv) continue;
        mail.attachments.push_back({fmt::format("service-report-{}-{}.csv", report.month, part), std::move(*csv)});
    }
    return mail;
}

Result<std::string> send_service_report_mail(const telemetry::EmailAlertConfig& smtp,
                                             const std::vector<std::string>& recipients, const ReportMail& mail) {
    return send_report_mail(smtp, recipients, mail.subject, mail.text, mail.html, mail.attachments);
}

}  // namespace kelm::insight
