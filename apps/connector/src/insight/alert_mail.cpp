/*
 * Turns the alert settings into an SMTP target and sends one composed mail through it, for alerts
 * and for reports. Both senders run the same steps, and the first failure ends them: addresses
 * checked, message composed, host checked, then the connection. A bad address or host is thus
 * reported without connecting. No state is kept between calls.
 */
#include "insight/alert_mail.hpp"

#include <fmt/format.h>

#include "insight/alert_bodies.hpp"

namespace kelm::insight {
namespace {

namespace email = pipeline::nodes::email;
using telemetry::SmtpSecurity;

// The switch has no default label; starttls leaves it by break and shares the 587 after it with a
// value outside the enumerators.
std::uint16_t default_port(SmtpSecurity security) {
    switch (security) {
        case SmtpSecurity::tls: return 465;
        case SmtpSecurity::none: return 25;
        case SmtpSecurity::starttls: break;
    }
    return 587;
}

// The host goes into the SMTP address: a name, an IPv4 address or an IPv6
// literal, nothing that could change what is connected to.
bool usable_host(std::string_view host) {
    if (host.empty()) return false;
    for (const char c : host) {
        const bool alnum = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
        // An underscore, slash, space, bracket or non-ASCII byte is refused, so an IPv6 literal
        // must be written bare, as ::1.
        if (!alnum && c != '.' && c != '-' && c != ':') return false;
    }
    return true;
}

// The From mailbox and the To list as the configuration wrote them, each
// checked in order.
Result<void> check_addresses(const std::string& from, const std::vector<std::string>& to) {
    if (auto m = email::parse_mailbox(from); !m) return fail(fmt::format("from '{}': {}", from, m.error().message));
    // The first bad address ends the check, so a bad `from` hides a bad `to`; an empty list
    // passes.
    for (const auto& r : to)
        if (auto m = email::parse_mailbox(r); !m) return fail(fmt::format("to '{}': {}", r, m.error().message));
    return {};
}

std::string sent_to(std::size_t n) {
    return fmt::format("sent to {} recipient(s)", n);
}

}  // namespace

email::SmtpTarget smtp_target(const telemetry::EmailAlertConfig& settings) {
    email::SmtpTarget target;
    target.host = settings.smtp_host;
    target.security = settings.security;
    target.port = settings.smtp_port.value_or(default_port(settings.security));
    target.timeout_secs = settings.timeout_secs ? std::max<std::uint64_t>(*settings.timeout_secs, 1) : 20;
    // A lone user or password is dropped and the mail goes out without login, rather than being
    // refused.
    if (settings.username && settings.password) {
        target.username = settings.username;
        target.password = settings.password;
    }
    return target;
}

// The result reads inversely: a value is the failure text, so callers test `if (auto failed =
// ...)` for the error path.
std::optional<std::string> smtp_send(const email::ComposedMail& message, const telemetry::EmailAlertConfig& settings) {
    if (!usable_host(settings.smtp_host)) return fmt::format("smtp {}: invalid host name", settings.smtp_host);
    auto failed = email::smtp_send(smtp_target(settings), message.sender, message.recipients, message.bytes);
    if (!failed) return std::nullopt;
    return email::describe_smtp_error(*failed);
}

ChannelResult email_alert(const telemetry::EmailAlertConfig& settings, const core::Alert& alert) {
    if (auto ok = check_addresses(settings.from, settings.to); !ok) return {ok.error().message, "email", false};
    email::PreparedMail mail;
    mail.from = settings.from;
    mail.to = settings.to;
    mail.subject = alert_subject(settings, alert);
    mail.body = alert.to_text();
    auto composed = email::compose_message(mail);
    if (!composed) return {composed.error().message, "email", false};
    if (auto failed = smtp_send(*composed, settings)) return {std::move(*failed), "email", false};
    return {sent_to(settings.to.size()), "email", true};
}

// `recipients` takes the place of the To list in `settings`, which is not looked at here; the From
// address and the connection still come from `settings`.
Result<std::string> send_report_mail(const telemetry::EmailAlertConfig& settings,
                                     const std::vector<std::string>& recipients, const std::string& subject,
                                     const std::string& text, const std::optional<std::string>& html,
                                     const std::vector<ReportAttachment>& attachments) {
    if (auto ok = check_addresses(settings.from, recipients); !ok) return fail(std::move(ok.error()));
    email::PreparedMail mail;
    mail.from = settings.from;
    mail.to = recipients;
    mail.subject = subject;
    mail.body = text;
    mail.html = html;
    // Keeps the text inside a multipart/alternative even when `html` is none, so the outer shape
    // does not depend on it.
    mail.alternative_in_mixed = true;
    for (const auto& a : attachments) {
        // Exact, case-sensitive suffix: a ".CSV" report goes as HTML.
        const bool csv = a.filename.ends_with(".csv");
        mail.attachments.push_back(
            {a.filename, csv ? "text/csv; charset=utf-8" : "text/html; charset=utf-8", a.content});
    }
    auto composed = email::compose_message(mail);
    if (!composed) return fail(std::move(composed.error()));
    if (auto failed = smtp_send(*composed, settings)) return fail(std::move(*failed));
    return sent_to(recipients.size());
}

}  // namespace kelm::insight
