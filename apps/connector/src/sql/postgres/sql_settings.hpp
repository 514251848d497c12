// Settings of the two SQL databases the service talks to as a client,
// `clickhouse` and `postgres`: queries polled as sources and a sink that
// inserts telemetry rows in batches, with the batching shared by both.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/record.hpp"
#include "flow/sinks/sink_batch.hpp"

namespace kelm::postgres {

// TLS use and certificate checking of the PostgreSQL connection.
enum class PostgresSslMode : std::uint8_t { disable, prefer, require, verify_ca, verify_full };

// One polled query; ClickHouse and PostgreSQL queries share the keys.
struct ClickHouseQuery {
    std::string id;
    std::optional<std::string> name;
    std::string query;
    std::uint64_t interval_ms = 10000;
    std::optional<std::string> schedule;
    std::optional<std::string> cursor_column;
    bool operator==(const ClickHouseQuery&) const = default;
};

struct PostgresQuery : ClickHouseQuery {
    bool operator==(const PostgresQuery&) const = default;
};

struct ClickHouseConfig {
    bool enabled = false;
    std::string url;
    std::optional<std::string> database;
    std::optional<std::string> user;
    std::optional<std::string> password;
    std::vector<ClickHouseQuery> sources;
    std::optional<std::string> sink_table;
    sinks::SinkBatchConfig sink_batch;
    bool operator==(const ClickHouseConfig&) const = default;
};

struct PostgresConfig {
    bool enabled = false;
    std::string url;
    std::vector<PostgresQuery> sources;
    std::optional<std::string> sink_table;
    sinks::SinkBatchConfig sink_batch;
    PostgresSslMode sslmode = PostgresSslMode::prefer;
    std::optional<std::string> ca_cert;
    std::optional<std::string> client_cert;
    std::optional<std::string> client_key;
    bool operator==(const PostgresConfig&) const = default;
};

}  // namespace kelm::postgres

namespace kelm::core {

template <>
struct EnumInfo<postgres::PostgresSslMode> {
    using M = postgres::PostgresSslMode;
    static constexpr std::string_view name = "PostgresSslMode";
    // The underscore spellings are further forms of the hyphen ones; a mode
    // is written back with its first spelling.
    static constexpr std::array words = {word(M::disable, "disable"),        word(M::prefer, "prefer"),
                                         word(M::require, "require"),        word(M::verify_ca, "verify-ca"),
                                         word(M::verify_ca, "verify_ca"),    word(M::verify_full, "verify-full"),
                                         word(M::verify_full, "verify_full")};
};

namespace sql_settings_detail {
// Both query records declare these fields (a PostgresQuery is a ClickHouseQuery).
using Q = postgres::ClickHouseQuery;
inline const auto query_fields = FieldList{
    field("id", &Q::id).required(),        field("name", &Q::name),         field("query", &Q::query).required(),
    field("interval_ms", &Q::interval_ms), field("schedule", &Q::schedule), field("cursor_column", &Q::cursor_column)};
}  // namespace sql_settings_detail

template <>
struct RecordInfo<postgres::ClickHouseQuery> {
    static constexpr std::string_view name = "ClickHouseQuery";
    // Also the members by position, in declared order.
    static constexpr bool array_form = true;
    static constexpr auto null_policy = NullPolicy::config;
    static inline const auto& fields = sql_settings_detail::query_fields;
};

template <>
struct RecordInfo<postgres::PostgresQuery> {
    static constexpr std::string_view name = "PostgresQuery";
    // Also the members by position, in declared order.
    static constexpr bool array_form = true;
    static constexpr auto null_policy = NullPolicy::config;
    static inline const auto& fields = sql_settings_detail::query_fields;
};

template <>
struct RecordInfo<postgres::ClickHouseConfig> {
    using R = postgres::ClickHouseConfig;
    static constexpr std::string_view name = "ClickHouseConfig";
    static constexpr auto null_policy = NullPolicy::config;
    static inline const auto fields =
        FieldList{field("enabled", &R::enabled),       field("url", &R::url),
                   field("database", &R::database),     field("user", &R::user),
                   field("password", &R::password),     field("sources", &R::sources),
                   field("sink_table", &R::sink_table), field("sink_batch", &R::sink_batch)};
};

template <>
struct RecordInfo<postgres::PostgresConfig> {
    using R = postgres::PostgresConfig;
    static constexpr std::string_view name = "PostgresConfig";
    static constexpr auto null_policy = NullPolicy::config;
    static inline const auto fields =
        FieldList{field("enabled", &R::enabled),       field("url", &R::url),
                   field("sources", &R::sources),       field("sink_table", &R::sink_table),
                   field("sink_batch", &R::sink_batch), field("sslmode", &R::sslmode),
                   field("ca_cert", &R::ca_cert),       field("client_cert", &R::client_cert),
                   field("client_key", &R::client_key)};
};

}  // namespace kelm::core
