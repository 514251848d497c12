// The `connector` section (identity, push target and signing, the HTTP API's
// address and credentials, MCP switch, delivery options) and the two small
// top-level sections `logging` and `storage`.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/record.hpp"
#include "sinks/push/push_settings.hpp"

namespace kelm::connector {

struct McpConfig {
    bool enabled = true;
    bool read_only = false;
    bool operator==(const McpConfig&) const = default;
};

// Port the API listens on when the configuration leaves it at 0.
inline constexpr std::uint16_t kDefaultApiPort = 3000;

// A default-constructed record is the section's default (port 3000); reading
// a mapping without `health_check_port` gives port 0, which the loader turns
// into 3000 so that no configuration can listen on port 0.
struct ConnectorConfig {
    std::string name;
    std::uint64_t poll_interval_ms = 5000;
    std::string push_endpoint;
    std::string hmac_secret;
    std::map<std::string, std::string> push_headers;
    std::optional<std::string> hmac_key_id;
    std::uint16_t health_check_port = kDefaultApiPort;
    std::string bind_addr = "127.0.0.1";
    std::optional<std::string> api_token;
    std::vector<std::string> cors_origins;
    bool allow_private_sources = true;
    std::optional<std::string> data_dir;
    std::uint64_t adapter_read_timeout_ms = 30000;
    std::optional<sinks::push::PushQueueConfig> push_queue;
    std::optional<sinks::push::BatchPushConfig> batch;
    std::optional<sinks::push::BackfillConfig> backfill;
    std::optional<sinks::push::PreProcessConfig> preprocess;
    std::optional<sinks::push::HealthReportConfig> health_report;
    McpConfig mcp;
    bool operator==(const ConnectorConfig&) const = default;
};

struct LoggingConfig {
    // Log filter; not checked here, the logging set-up interprets it.
    std::string level = "info";
    bool operator==(const LoggingConfig&) const = default;
};

// The local telemetry history store.
struct StorageConfig {
    std::uint64_t retention_days = 7;
    // 0: no cap.
    std::uint64_t max_size_mb = 0;
    bool operator==(const StorageConfig&) const = default;
};

}  // namespace kelm::connector

namespace kelm::core {

template <>
struct RecordInfo<connector::McpConfig> {
    using C = connector::McpConfig;
    static constexpr std::string_view name = "McpConfig";
    static constexpr auto null_policy = NullPolicy::config;
    static inline const auto fields = FieldList{field("enabled", &C::enabled), field("read_only", &C::read_only)};
};

template <>
struct RecordInfo<connector::ConnectorConfig> {
    using C = connector::ConnectorConfig;
    static constexpr std::string_view name = "ConnectorConfig";
    static constexpr auto null_policy = NullPolicy::config;
    static inline const auto fields = FieldList{
        field("name", &C::name),
        field("poll_interval_ms", &C::poll_interval_ms),
        field("push_endpoint", &C::push_endpoint),
        field("hmac_secret", &C::hmac_secret),
        field("push_headers", &C::push_headers),
        field("hmac_key_id", &C::hmac_key_id),
        field("health_check_port", &C::health_check_port).default_with(+[]() -> std::uint16_t { return 0; }),
        field("bind_addr", &C::bind_addr),
        field("api_token", &C::api_token),
        field("cors_origins", &C::cors_origins),
        field("allow_private_sources", &C::allow_private_sources),
        field("data_dir", &C::data_dir),
        field("adapter_read_timeout_ms", &C::adapter_read_timeout_ms),
        field("push_queue", &C::push_queue),
        field("batch", &C::batch),
        field("backfill", &C::backfill),
        field("preprocess", &C::preprocess),
        field("health_report", &C::health_report),
        field("mcp", &C::mcp),
    };
};

template <>
struct RecordInfo<connector::LoggingConfig> {
    using C = connector::LoggingConfig;
    static constexpr std::string_view name = "LoggingConfig";
    static constexpr auto null_policy = NullPolicy::config;
    static inline const auto fields = FieldList{field("level", &C::level)};
};

template <>
struct RecordInfo<connector::StorageConfig> {
    using C = connector::StorageConfig;
    static constexpr std::string_view name = "StorageConfig";
    static constexpr auto null_policy = NullPolicy::config;
    static inline const auto fields =
        FieldList{field("retention_days", &C::retention_days), field("max_size_mb", &C::max_size_mb)};
};

extern template Result<connector::ConnectorConfig> read_value<connector::ConnectorConfig>(ValueSource&, NullPolicy);
extern template void write_value<connector::ConnectorConfig>(JsonWriter&, const connector::ConnectorConfig&);

}  // namespace kelm::core
