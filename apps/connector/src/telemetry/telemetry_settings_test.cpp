/*
 * Pins how the telemetry section is read from YAML and written back to JSON, down to the exact
 * error texts. Good input goes through `yaml_value` and is compared by member or as JSON text; bad
 * input goes through `yaml_error` and its message is compared whole, path and position included.
 * The tests start at the outer record and move on to the mail settings and then the other
 * channels. They cover reading only, so some values accepted here are ones the load check turns
 * down.
 */
#include "core/core_test_support.hpp"

#include "telemetry/telemetry_settings.hpp"

#include <gtest/gtest.h>

namespace kelm::telemetry {
namespace {

using core::test_support::yaml_error;
using core::test_support::yaml_value;

// Both views point at string literals, which last for the whole program, so the tables can hold
// them without copies.
struct ErrorCase {
    std::string_view yaml;
    std::string_view message;
};

TEST(TelemetryConfigRead, DefaultsAndOptionalChannels) {
    // Has no `alerts` key: an unset option is left out of the JSON, not written as null.
    constexpr std::string_view golden = R"({"stall_threshold_secs":300,"sample_interval_secs":15})";
    EXPECT_EQ(core::write_json_text(TelemetryConfig{}), golden);
    EXPECT_EQ(core::write_json_text(yaml_value<TelemetryConfig>("{}")), golden);
    EXPECT_FALSE(yaml_value<std::optional<TelemetryConfig>>("~").has_value());
    EXPECT_FALSE(yaml_value<TelemetryConfig>("alerts: ~").alerts.has_value());

    // The misspelt `window_sec` beside `alerts` is an unknown key. It is skipped without an error,
    // and the window stays at 300.
    const auto alerts = yaml_value<TelemetryConfig>("alerts: {}\nwindow_sec: 5");
    ASSERT_TRUE(alerts.alerts.has_value());
    EXPECT_EQ(core::write_json_text(*alerts.alerts), R"({"on_failure":true,"window_secs":300})");
    EXPECT_EQ(yaml_value<AlertConfig>("email: ~\nteams: ~\ntelegram: ~\nwhatsapp: ~\nwebhook_url: ~"), AlertConfig{});
    // Read as written; the load check refuses it later.
    EXPECT_EQ(yaml_value<AlertConfig>("window_secs: 9").window_secs, 9u);
}

TEST(EmailAlertConfigRead, RequiredKeysDefaultsAndValues) {
    const auto e = yaml_value<EmailAlertConfig>("{smtp_host: mail, from: a@b.c, to: [x@y.z]}");
    // `security` is written although the input never gave it, because it is a plain member with a
    // default; the unset options do not appear.
    EXPECT_EQ(core::write_json_text(e), R"({"smtp_host":"mail","security":"starttls","from":"a@b.c","to":["x@y.z"]})");
    EXPECT_TRUE(yaml_value<EmailAlertConfig>("{smtp_host: m, from: f, to: ~}").to.empty());
    EXPECT_TRUE(yaml_value<EmailAlertConfig>("{smtp_host: m, from: f, to: []}").to.empty());
    // `!tls` spells the enum word as a YAML tag, which reads the same as the plain word. The two
    // zeros check that 0 is kept as a given value and not taken for None.
    const auto full = yaml_value<EmailAlertConfig>(R"(
smtp_host: mail
smtp_port: 0
security: !tls
username: u
from: Ops <ops@plant>
to: [a@plant, b@plant]
subject_prefix: "[edge]"
timeout_secs: 0
)");
    EXPECT_EQ(full.smtp_port, 0u);
    EXPECT_EQ(full.security, SmtpSecurity::tls);
    EXPECT_EQ(full.username, "u");
    EXPECT_FALSE(full.password.has_value());
    EXPECT_EQ(full.subject_prefix, "[edge]");
    EXPECT_EQ(full.timeout_secs, 0u);

    // A missing key is reported at the start of the last value read: in `{to: [a]}` that is the
    // `a` in column 7, and in `{}` the brace itself. A bad value is reported at its own start, so
    // 70000, above the u16 maximum of 65535, gives column 45.
    const ErrorCase cases[] = {
        {"{}", "missing field `smtp_host` at line 1 column 1"},
        {"{to: [a]}", "missing field `smtp_host` at line 1 column 7"},
        {"{smtp_host: m, to: [a]}", "missing field `from` at line 1 column 21"},
        {"{smtp_host: m, from: f}", "missing field `to` at line 1 column 22"},
        {"{smtp_host: m, from: f, to: [a], smtp_port: 70000}",
         "smtp_port: invalid value: integer `70000`, expected u16 at line 1 column 45"},
        {"{smtp_host: m, from: f, to: [a], security: STARTTLS}",
         "security: unknown variant `STARTTLS`, expected one of `starttls`, `tls`, `none` at line 1 column 44"},
        {"{smtp_host: m, from: f, to: a}", "to: invalid type: string \"a\", expected a sequence at line 1 column 29"},
        {"{smtp_host: ~, from: f, to: [a]}", "smtp_host: invalid type: null, expected a string at line 1 column 13"},
    };
    // The input is streamed into the assertion so that a failure shows which case broke.
    for (const auto& c : cases) EXPECT_EQ(yaml_error<EmailAlertConfig>(c.yaml), c.message) << c.yaml;
}

TEST(AlertChannelsRead, ChannelRecords) {
    const auto a = yaml_value<AlertConfig>(R"(
webhook_url: https://hooks/alert
telegram: {bot_token: "123:abc", chat_id: "-100200"}
teams: {webhook_url: https://teams/hook, format: text}
whatsapp:
  phone_number_id: "1234567"
  access_token: tok
  to: ["+6281234567890"]
  template: line_alert
  params: ["{title} at {time}"]
on_failure: false
window_secs: 10
)");
    EXPECT_EQ(a.telegram, (TelegramAlertConfig{"123:abc", "-100200"}));
    EXPECT_EQ(a.teams, (TeamsAlertConfig{"https://teams/hook", TeamsFormat::text}));
    ASSERT_TRUE(a.whatsapp.has_value());
    EXPECT_EQ(a.whatsapp->template_name, "line_alert");
    EXPECT_FALSE(a.whatsapp->language.has_value());
    // The placeholders in `params` come back untouched; reading does not expand or check them.
    EXPECT_EQ(core::write_json_text(*a.whatsapp),
              R"({"phone_number_id":"1234567","access_token":"tok","to":["+6281234567890"],)"
              R"("template":"line_alert","params":["{title} at {time}"]})");
    EXPECT_FALSE(a.on_failure);
    EXPECT_EQ(yaml_value<TeamsAlertConfig>("webhook_url: u").format, TeamsFormat::card);
    EXPECT_TRUE(
        yaml_value<WhatsAppAlertConfig>("{phone_number_id: '1', access_token: t, to: [], template: t}").params.empty());

    const ErrorCase cases[] = {
        {"telegram: {bot_token: t, chat_id: -100200}",
         "telegram.chat_id: invalid type: integer `-100200`, expected a string at line 1 column 35"},
        {"telegram: {}", "telegram: missing field `bot_token` at line 1 column 11"},
        {"teams: {}", "teams: missing field `webhook_url` at line 1 column 8"},
        {"teams: {webhook_url: u, format: Card}",
         "teams.format: unknown variant `Card`, expected `card` or `text` at line 1 column 33"},
        {"whatsapp: {}", "whatsapp: missing field `phone_number_id` at line 1 column 11"},
        {"whatsapp: {phone_number_id: '1', access_token: t, to: []}",
         "whatsapp: missing field `template` at line 1 column 55"},
        {"whatsapp: {phone_number_id: 1234567}",
         "whatsapp.phone_number_id: invalid type: integer `1234567`, expected a string at line 1 column 29"},
        {"window_secs: -5", "window_secs: invalid value: integer `-5`, expected u64 at line 1 column 14"},
        {"on_failure: 'false'", "on_failure: invalid type: string \"false\", expected a boolean at line 1 column 13"},
        {"email: 5", "email: invalid type: integer `5`, expected struct EmailAlertConfig at line 1 column 8"},
        {"window_secs: 10\nwindow_secs: 10", "duplicate field `window_secs` at line 2 column 14"},
    };
    for (const auto& c : cases) EXPECT_EQ(yaml_error<AlertConfig>(c.yaml), c.message) << c.yaml;
    EXPECT_EQ(yaml_error<TelemetryConfig>("alerts: [x]"),
              "alerts: invalid type: sequence, expected struct AlertConfig at line 1 column 9");
}

}  // namespace
}  // namespace kelm::telemetry
