// The whole configuration: one member per top-level key of config.yaml, each
// holding the record of its section. Reading it is a declaration like every
// other record; the loader substitutes references before, and validates
// across sections after.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "ai/ai_settings.hpp"
#include "assurance/assurance_settings.hpp"
#include "bus/bus_settings.hpp"
#include "sources/runtime/settings/connector_settings.hpp"
#include "core/error.hpp"
#include "core/record_field.hpp"
#include "core/value_source.hpp"
#include "finance/finance_settings.hpp"
#include "ha/ha_settings.hpp"
#include "iam/auth_settings.hpp"
#include "insight/insight_settings.hpp"
#include "opcua_server/opcua_server_settings.hpp"
#include "engine/pipelines/transform_settings.hpp"
#include "sql/postgres/sql_settings.hpp"
#include "printer/printer_settings.hpp"
#include "privacy/privacy_settings.hpp"
#include "release/environment_settings.hpp"
#include "release/promotion_settings.hpp"
#include "secrets/secrets_settings.hpp"
#include "sources/kinds/adapters_settings.hpp"
#include "telemetry/telemetry_settings.hpp"

namespace kelm::config {

struct AppConfig {
    connector::ConnectorConfig connector;
    sources::kinds::AdaptersConfig adapters;
    connector::LoggingConfig logging;
    std::optional<bus::NatsConfig> nats;
    std::optional<bus::MqttConfig> mqtt;
    std::optional<pipeline::TransformConfig> transform;
    std::optional<postgres::ClickHouseConfig> clickhouse;
    std::optional<postgres::PostgresConfig> postgres;
    std::optional<telemetry::TelemetryConfig> telemetry;
    std::optional<ai::AiConfig> ai;
    iam::AuthConfig auth;
    secrets::SecretsConfig secrets;
    privacy::PrivacyConfig privacy;
    std::optional<connector::StorageConfig> storage;
    std::optional<ha::HaConfig> ha;
    std::optional<opcua_server::OpcuaServerConfig> opcua_server;
    std::vector<printer::PrinterConfig> printers;
    std::optional<release::EnvironmentConfig> environment;
    release::Vars vars;
    release::VersionsConfig versions;
    release::PromotionConfig promotion;
    release::GitConfig git;
    insight::InsightConfig insight;
    assurance::AssuranceConfig assurance;
    finance::FinanceConfig finance;
    release::PackagesConfig packages;

    // The configuration of an empty file (`AppConfig::default` in the
    // system's words): section defaults, optional sections unset, and
    // `connector.health_check_port` 3000.
    static AppConfig defaults();
};

// Reads the top-level mapping, already substituted. Unknown top-level keys
// are dropped unread; a repeated key is refused; an empty document (null)
// reads as an empty mapping.
Result<AppConfig> config_from_yaml_value(core::ValueSource& top);

}  // namespace kelm::config

namespace kelm::core {

template <>
struct RecordInfo<config::AppConfig> {
    using C = config::AppConfig;
    static constexpr std::string_view name = "AppConfig";
    static constexpr auto null_policy = NullPolicy::config;
    static inline const auto fields = FieldList{
        field("connector", &C::connector),
        field("adapters", &C::adapters),
        field("logging", &C::logging),
        field("nats", &C::nats),
        field("mqtt", &C::mqtt),
        field("transform", &C::transform),
        field("clickhouse", &C::clickhouse),
        field("postgres", &C::postgres),
        field("telemetry", &C::telemetry),
        field("ai", &C::ai),
        field("auth", &C::auth),
        field("secrets", &C::secrets),
        field("privacy", &C::privacy),
        field("storage", &C::storage),
        field("ha", &C::ha),
        field("opcua_server", &C::opcua_server),
        field("printers", &C::printers),
        field("environment", &C::environment),
        field("vars", &C::vars),
        field("versions", &C::versions),
        field("promotion", &C::promotion),
        field("git", &C::git),
        field("insight", &C::insight),
        field("assurance", &C::assurance),
        field("finance", &C::finance),
        field("packages", &C::packages),
    };
};

}  // namespace kelm::core
