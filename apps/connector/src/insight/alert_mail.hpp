// Mail with the one set of SMTP settings of the alert configuration: the
// e-mail alert channel and report mail (the monthly report, reports mailed
// on request). Each call connects, sends and reports; nothing is queued or
// retried. Blocking: callers run it on the pool for blocking work.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/alert.hpp"
#include "core/error.hpp"
#include "insight/alert_record.hpp"
#include "nodes/email/email_message.hpp"
#include "nodes/email/smtp_send.hpp"
#include "telemetry/telemetry_settings.hpp"

namespace kelm::insight {

// Where and how `settings` sends: the port of the security mode unless one
// is set, the time-out (0 counts as 1, default 20 s), a login only with
// both user and password.
pipeline::nodes::email::SmtpTarget smtp_target(const telemetry::EmailAlertConfig& settings);

// Sends one finished message to its To addresses; none on success, else
// "smtp {host}: {reason}" for a host that cannot be used, or the SMTP
// client's error text.
std::optional<std::string> smtp_send(const pipeline::nodes::email::ComposedMail& message,
                                     const telemetry::EmailAlertConfig& settings);

// The e-mail alert channel: one plain-text mail of the alert.
ChannelResult email_alert(const telemetry::EmailAlertConfig& settings, const core::Alert& alert);

struct ReportAttachment {
    std::string filename;
    std::string content;
};

// multipart/mixed[multipart/alternative[text, html?], attachments...];
// "sent to {n} recipient(s)", or the error text.
Result<std::string> send_report_mail(const telemetry::EmailAlertConfig& settings,
                                     const std::vector<std::string>& recipients, const std::string& subject,
                                     const std::string& text, const std::optional<std::string>& html,
                                     const std::vector<ReportAttachment>& attachments);

}  // namespace kelm::insight
