/*
 * Reads the full sample configuration through one local record and checks selected values from
 * each of its nine sections. The Sections struct holds the results, and its RecordInfo
 * specialization ties each top-level key to a member for the generic reader. The test then builds
 * the secret providers from the secrets section it has just read.
 */
#include "core/core_test_support.hpp"

#include <filesystem>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "ai/ai_settings.hpp"
#include "bus/bus_settings.hpp"
#include "iam/auth_settings.hpp"
#include "sql/postgres/sql_settings.hpp"
#include "privacy/privacy_settings.hpp"
#include "secrets/provider_settings.hpp"
#include "telemetry/telemetry_settings.hpp"

namespace kelm::config {
namespace {

// The top-level sections read by this family, declared the way the whole
// configuration declares them; other top-level keys are skipped.
struct Sections {
    // An optional member lets the test tell an absent section from one that was read, so each
    // needs a presence check before it is dereferenced.
    std::optional<bus::NatsConfig> nats;
    std::optional<bus::MqttConfig> mqtt;
    std::optional<postgres::ClickHouseConfig> clickhouse;
    std::optional<postgres::PostgresConfig> postgres;
    std::optional<telemetry::TelemetryConfig> telemetry;
    std::optional<ai::AiConfig> ai;
    // The last three sections are held by value and can be used without a presence check.
    iam::AuthConfig auth;
    secrets::SecretsConfig secrets;
    privacy::PrivacyConfig privacy;
};

}  // namespace
}  // namespace kelm::config

namespace kelm::core {
// The specialization has to stand in kelm::core and come before the test, because reading Sections
// there instantiates the reader with it.
template <>
struct RecordInfo<config::Sections> {
    using R = config::Sections;
    static constexpr std::string_view name = "AppConfig";
    static constexpr auto null_policy = NullPolicy::config;
    static inline const auto fields = FieldList{
        field("nats", &R::nats),         field("mqtt", &R::mqtt),           field("clickhouse", &R::clickhouse),
        field("postgres", &R::postgres), field("telemetry", &R::telemetry), field("ai", &R::ai),
        field("auth", &R::auth),         field("secrets", &R::secrets),     field("privacy", &R::privacy)};
};
}  // namespace kelm::core

namespace kelm::config {
namespace {

TEST(SectionFragment, EveryKeySetReadsWithoutError) {
    const auto s = core::test_support::yaml_value<Sections>(core::test_support::full_config_text());

    EXPECT_EQ(s.secrets.cache_ttl_secs, 120u);
    // ASSERT ends the test here when the section is absent, so the dereferences below never touch
    // an empty optional.
    ASSERT_TRUE(s.secrets.vault.has_value());
    EXPECT_EQ(s.secrets.vault->approle_mount, "approle-edge");
    EXPECT_EQ(s.secrets.vault->timeout_secs, 15u);

    ASSERT_TRUE(s.nats && s.mqtt);
    EXPECT_EQ(s.nats->streams.max_age, "72h");
    // The exact size is asserted first because operator[] on the next line does no bounds check.
    ASSERT_EQ(s.nats->devices.size(), 1u);
    EXPECT_EQ(s.nats->devices[0].mode, bus::IngestMode::stream);
    EXPECT_EQ(s.mqtt->sink_topic, "plant/telemetry");
    EXPECT_EQ(s.mqtt->sources.at(0).name, "Oven line");

    ASSERT_TRUE(s.clickhouse && s.postgres);
    EXPECT_EQ(s.clickhouse->sink_batch.on_full, sinks::OverflowPolicy::Block);
    EXPECT_EQ(s.clickhouse->sources.at(0).cursor_column, "ts");
    EXPECT_EQ(s.postgres->sslmode, postgres::PostgresSslMode::verify_full);
    EXPECT_EQ(s.postgres->sink_batch.max_backlog_rows, 5000u);

    ASSERT_TRUE(s.auth.oidc.has_value());
    // at() throws on a missing key, which GoogleTest reports as a failure, whereas operator[] is
    // not available on a const map.
    EXPECT_EQ(s.auth.oidc->role_map.at("plant-admins"), "admin");
    EXPECT_EQ(s.auth.audit.retention_days, 2000u);
    EXPECT_EQ(s.auth.secure_cookie, true);

    ASSERT_TRUE(s.ai.has_value());
    EXPECT_EQ(s.ai->max_tokens, 8192u);

    // The order matters: alerts is looked at only once telemetry is known to be present.
    ASSERT_TRUE(s.telemetry && s.telemetry->alerts);
    const telemetry::AlertConfig& alerts = *s.telemetry->alerts;
    EXPECT_EQ(alerts.window_secs, 120u);
    ASSERT_TRUE(alerts.email && alerts.teams && alerts.whatsapp && alerts.telegram);
    EXPECT_EQ(alerts.email->smtp_port, 587u);
    EXPECT_EQ(alerts.teams->format, telemetry::TeamsFormat::text);
    EXPECT_EQ(alerts.whatsapp->api_version, "v21.0");
    EXPECT_EQ(alerts.telegram->chat_id, "-1001234567890");

    EXPECT_EQ(s.privacy.mask.size(), 4u);
    // The doubled backslashes are C++ escapes; the value compared is regex:\bSN-\d{6}\b.
    EXPECT_EQ(s.privacy.mask[3], "regex:\\bSN-\\d{6}\\b");

    // The secrets section passes the provider set-up apart from its CA file,
    // which does not exist on a test machine.
    secrets::SecretsConfig secrets = s.secrets;
    // The edit needs the copy because s is const, and vault is known to be present from the
    // assertion near the top.
    secrets.vault->ca_cert.reset();
    EXPECT_TRUE(secrets::SecretProviders::from_config(secrets, "/var/lib/kelm", nullptr).has_value());
}

}  // namespace
}  // namespace kelm::config
