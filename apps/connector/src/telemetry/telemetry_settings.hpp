// Settings of operator alerts: the `telemetry` section with its alert
// channels (webhook, Telegram, e-mail, Teams, WhatsApp) and the pacing of
// pipeline-failure alerts. `EmailAlertConfig` is also the mail settings of
// the monthly report.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/error.hpp"
#include "core/record.hpp"

namespace kelm::telemetry {

// Written in YAML and JSON as the words listed in its EnumInfo below. Matching is by exact case,
// so `STARTTLS` is refused.
enum class SmtpSecurity : std::uint8_t { starttls, tls, none };
enum class TeamsFormat : std::uint8_t { card, text };

// The record description below makes `smtp_host`, `from` and `to` required keys; the rest keep the
// values given here when absent. A required `to` may still be empty after reading: both `to: []`
// and `to: ~` give an empty list, while `smtp_host: ~` is an error.
struct EmailAlertConfig {
    std::string smtp_host;
    // None: the port of the security mode (587, 465 or 25).
    std::optional<std::uint16_t> smtp_port;
    SmtpSecurity security = SmtpSecurity::starttls;
    // User name and password are read independently of each other: a name without a password is
    // accepted when the section is read.
    std::optional<std::string> username;
    std::optional<std::string> password;
    std::string from;
    std::vector<std::string> to;
    // None: "[kelm-loom]".
    std::optional<std::string> subject_prefix;
    // None: 20 seconds.
    std::optional<std::uint64_t> timeout_secs;
    // Compares member by member, so an unset option differs from the same value written out: no
    // `smtp_port` is not equal to `smtp_port: 587`, even under starttls.
    bool operator==(const EmailAlertConfig&) const = default;
};

struct TelegramAlertConfig {
    std::string bot_token;
    // Text, not a number: an unquoted `-100200` in YAML is an integer and is refused, so the file
    // has to quote it.
    std::string chat_id;
    bool operator==(const TelegramAlertConfig&) const = default;
};

struct TeamsAlertConfig {
    std::string webhook_url;
    TeamsFormat format = TeamsFormat::card;
    bool operator==(const TeamsAlertConfig&) const = default;
};

struct WhatsAppAlertConfig {
    // Text as well: an unquoted run of digits such as 1234567 fails the read.
    std::string phone_number_id;
    std::string access_token;
    std::vector<std::string> to;
    // `template` is a C++ keyword and cannot name a member, so the field list maps the key to this
    // name.
    std::string template_name;  // key `template`
    // None: "en_US".
    std::optional<std::string> language;
    // Empty: the two body variables "{title}" and "{detail}".
    std::vector<std::string> params;
    // None: "v21.0".
    std::optional<std::string> api_version;
    // None: the public Cloud API endpoint.
    std::optional<std::string> base_url;
    bool operator==(const WhatsAppAlertConfig&) const = default;
};

// Each channel is present or absent on its own, and an empty section is valid: it reads as no
// channels, alerts on failure and a window of 300 seconds.
struct AlertConfig {
    std::optional<std::string> webhook_url;
    std::optional<TelegramAlertConfig> telegram;
    std::optional<EmailAlertConfig> email;
    std::optional<TeamsAlertConfig> teams;
    std::optional<WhatsAppAlertConfig> whatsapp;
    bool on_failure = true;
    // Reading takes whatever fits an unsigned 64-bit number, 9 included. The range is left to
    // `validate`, so a value that was only read may still be out of bounds.
    std::uint64_t window_secs = 300;

    // The pacing window, then each channel's settings in declaration order;
    // the first failure (checked when the configuration loads).
    Result<void> validate() const;

    bool operator==(const AlertConfig&) const = default;
};

struct TelemetryConfig {
    // Kept with the record; nothing watches sinks for stalls.
    std::uint64_t stall_threshold_secs = 300;
    std::uint64_t sample_interval_secs = 15;
    // None when the key is absent or null. `alerts: {}` is different: it gives a present record
    // holding the defaults.
    std::optional<AlertConfig> alerts;
    bool operator==(const TelemetryConfig&) const = default;
};

}  // namespace kelm::telemetry

namespace kelm::core {

// The specializations have to live in the namespace of the primary template, and be declared
// before code that reads or writes these types uses them.
template <>
struct EnumInfo<telemetry::SmtpSecurity> {
    static constexpr std::string_view name = "SmtpSecurity";
    // The order here is the order in which a read error lists the accepted words.
    static constexpr std::array words = {word(telemetry::SmtpSecurity::starttls, "starttls"),
                                         word(telemetry::SmtpSecurity::tls, "tls"),
                                         word(telemetry::SmtpSecurity::none, "none")};
};

template <>
struct EnumInfo<telemetry::TeamsFormat> {
    static constexpr std::string_view name = "TeamsFormat";
    static constexpr std::array words = {word(telemetry::TeamsFormat::card, "card"),
                                         word(telemetry::TeamsFormat::text, "text")};
};

template <>
struct RecordInfo<telemetry::EmailAlertConfig> {
    using R = telemetry::EmailAlertConfig;
    static constexpr std::string_view name = "EmailAlertConfig";
    static constexpr auto null_policy = NullPolicy::config;
    // The order matters twice: keys are written to JSON in this order, and when several required
    // keys are missing the error names the first one here. `{to: [a]}` lacks both `smtp_host` and
    // `from` and is reported as missing `smtp_host`.
    static inline const auto fields = FieldList{field("smtp_host", &R::smtp_host).required(),
                                                 field("smtp_port", &R::smtp_port),
                                                 field("security", &R::security),
                                                 field("username", &R::username),
                                                 field("password", &R::password),
                                                 field("from", &R::from).required(),
                                                 field("to", &R::to).required(),
                                                 field("subject_prefix", &R::subject_prefix),
                                                 field("timeout_secs", &R::timeout_secs)};
};

template <>
struct RecordInfo<telemetry::TelegramAlertConfig> {
    using R = telemetry::TelegramAlertConfig;
    static constexpr std::string_view name = "TelegramAlertConfig";
    static constexpr auto null_policy = NullPolicy::config;
    static inline const auto fields =
        FieldList{field("bot_token", &R::bot_token).required(), field("chat_id", &R::chat_id).required()};
};

template <>
struct RecordInfo<telemetry::TeamsAlertConfig> {
    using R = telemetry::TeamsAlertConfig;
    static constexpr std::string_view name = "TeamsAlertConfig";
    static constexpr auto null_policy = NullPolicy::config;
    // Without `format` the member keeps its initializer, `card`; only the URL must be given.
    static inline const auto fields =
        FieldList{field("webhook_url", &R::webhook_url).required(), field("format", &R::format)};
};

template <>
struct RecordInfo<telemetry::WhatsAppAlertConfig> {
    using R = telemetry::WhatsAppAlertConfig;
    static constexpr std::string_view name = "WhatsAppAlertConfig";
    static constexpr auto null_policy = NullPolicy::config;
    // A new member has to be added here too, otherwise it is neither read nor written while
    // equality still compares it.
    static inline const auto fields = FieldList{field("phone_number_id", &R::phone_number_id).required(),
                                                 field("access_token", &R::access_token).required(),
                                                 field("to", &R::to).required(),
                                                 field("template", &R::template_name).required(),
                                                 field("language", &R::language),
                                                 field("params", &R::params),
                                                 field("api_version", &R::api_version),
                                                 field("base_url", &R::base_url)};
};

template <>
struct RecordInfo<telemetry::AlertConfig> {
    using R = telemetry::AlertConfig;
    static constexpr std::string_view name = "AlertConfig";
    static constexpr auto null_policy = NullPolicy::config;
    // No key is required here, but a channel that is present must bring its own required keys:
    // `telegram: {}` fails on `bot_token`.
    static inline const auto fields = FieldList{field("webhook_url", &R::webhook_url),
                                                 field("telegram", &R::telegram),
                                                 field("email", &R::email),
                                                 field("teams", &R::teams),
                                                 field("whatsapp", &R::whatsapp),
                                                 field("on_failure", &R::on_failure),
                                                 field("window_secs", &R::window_secs)};
};

template <>
struct RecordInfo<telemetry::TelemetryConfig> {
    using R = telemetry::TelemetryConfig;
    static constexpr std::string_view name = "TelemetryConfig";
    static constexpr auto null_policy = NullPolicy::config;
    // Everything is optional, so `{}` reads as the same record as a default-constructed one.
    static inline const auto fields =
        FieldList{field("stall_threshold_secs", &R::stall_threshold_secs),
                   field("sample_interval_secs", &R::sample_interval_secs), field("alerts", &R::alerts)};
};

}  // namespace kelm::core
