// The report settings start-up installs once (the `insight.report` section,
// its title and the alert channels' e-mail settings as the SMTP fallback),
// and the mail message made of one report.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "insight/alert_mail.hpp"
#include "insight/insight_settings.hpp"
#include "insight/report/monthly_report.hpp"

namespace kelm::insight {

inline constexpr std::string_view kDefaultReportTitle = "Kelm Loom";

struct ReportSettings {
    ReportConfig report;
    std::string title = std::string(kDefaultReportTitle);
    std::optional<telemetry::EmailAlertConfig> alerts_email;
};

// The section's title when set and not blank, else `fallback_title`.
ReportSettings make_report_settings(ReportConfig report, std::optional<telemetry::EmailAlertConfig> alerts_email,
                                    std::string fallback_title);
// False when settings were installed already; the first stay.
bool install_report_settings(ReportSettings settings);
// A copy of the installed settings, or the defaults.
ReportSettings report_settings();

// The report's own SMTP settings, else the alert channels'; none without.
const telemetry::EmailAlertConfig* report_smtp(const ReportSettings& settings);
// The report's recipients, else the `to` list of `smtp`.
std::vector<std::string> report_recipients(const ReportSettings& settings, const telemetry::EmailAlertConfig& smtp);

struct ReportMail {
    std::string subject;
    std::string text;
    std::string html;
    std::vector<ReportAttachment> attachments;
};

ReportMail service_report_mail(const MonthlyReport& report);

// Sends the mail through send_report_mail; blocking.
Result<std::string> send_service_report_mail(const telemetry::EmailAlertConfig& smtp,
                                             const std::vector<std::string>& recipients, const ReportMail& mail);

}  // namespace kelm::insight
