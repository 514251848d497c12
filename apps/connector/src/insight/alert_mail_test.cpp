/*
 * Checks, without any server, how the settings become an SMTP target and that an unusable host
 * ends a send with an error text. Each test fills an EmailAlertConfig by hand and leaves the other
 * fields at their defaults.
 */
#include "insight/alert_mail.hpp"

#include <gtest/gtest.h>

namespace kelm::insight {
namespace {

using telemetry::SmtpSecurity;

// The first three rows fix each mode's default port; the fourth shows that a set port wins over
// it, 2525 instead of 465 for tls. The other rows use mode none, so their port stays 25 while
// time-out or login varies.
TEST(AlertMail, TargetPortTimeOutAndLogin) {
    struct Case {
        const char* what;
        SmtpSecurity security;
        std::optional<std::uint16_t> port;
        std::optional<std::uint64_t> timeout;
        std::optional<std::string> user, password;
        std::uint16_t want_port;
        std::uint64_t want_timeout;
        bool login;
    } cases[] = {
        {"starttls", SmtpSecurity::starttls, {}, {}, {}, {}, 587, 20, false},
        {"tls", SmtpSecurity::tls, {}, {}, {}, {}, 465, 20, false},
        {"none", SmtpSecurity::none, {}, {}, {}, {}, 25, 20, false},
        {"a port of its own", SmtpSecurity::tls, 2525, {}, {}, {}, 2525, 20, false},
        {"time-out 0 counts as 1", SmtpSecurity::none, {}, 0, {}, {}, 25, 1, false},
        {"no upper bound on the time-out", SmtpSecurity::none, {}, 900, {}, {}, 25, 900, false},
        {"user without password", SmtpSecurity::none, {}, {}, "ops", {}, 25, 20, false},
        {"password without user", SmtpSecurity::none, {}, {}, {}, "pw", 25, 20, false},
        {"both", SmtpSecurity::none, {}, {}, "ops", "pw", 25, 20, true},
    };
    for (const auto& c : cases) {
        telemetry::EmailAlertConfig settings;
        settings.smtp_host = "mail.example";
        settings.security = c.security;
        settings.smtp_port = c.port;
        settings.timeout_secs = c.timeout;
        settings.username = c.user;
        settings.password = c.password;
        const auto target = smtp_target(settings);
        EXPECT_EQ(target.host, "mail.example") << c.what;
        EXPECT_EQ(target.security, c.security) << c.what;
        EXPECT_EQ(target.port, c.want_port) << c.what;
        EXPECT_EQ(target.timeout_secs, c.want_timeout) << c.what;
        // A lone user or password must leave both fields empty, so the two are checked against the
        // same flag.
        EXPECT_EQ(target.username.has_value(), c.login) << c.what;
        EXPECT_EQ(target.password.has_value(), c.login) << c.what;
    }
}

TEST(AlertMail, AHostThatCannotBeUsedIsRefusedWithoutConnecting) {
    telemetry::EmailAlertConfig settings;
    // The slash is the first character usable_host refuses. The addresses are good, so the send
    // gets past their check and reaches the one for the host.
    settings.smtp_host = "mail.example/evil?x";
    settings.from = "plant@example.com";
    auto sent = send_report_mail(settings, {"ops@example.com"}, "s", "t", std::nullopt, {});
    ASSERT_FALSE(sent);
    EXPECT_EQ(sent.error().message, "smtp mail.example/evil?x: invalid host name");
}

}  // namespace
}  // namespace kelm::insight
