#include "core/core_test_support.hpp"

#include "sql/postgres/sql_settings.hpp"

#include <gtest/gtest.h>

namespace kelm::postgres {
namespace {

using core::test_support::yaml_error;
using core::test_support::yaml_value;

struct ErrorCase {
    std::string_view yaml;
    std::string_view message;
};

constexpr std::string_view kDefaultBatch =
    R"({"sink_batch_rows":1000,"sink_batch_interval_ms":5000,"on_full":"evict_oldest"})";

TEST(SqlConfigRead, EmptySectionsGiveDocumentedDefaults) {
    const std::string clickhouse =
        R"({"enabled":false,"url":"","sources":[],"sink_batch":)" + std::string(kDefaultBatch) + "}";
    const std::string postgres = R"({"enabled":false,"url":"","sources":[],"sink_batch":)" +
                                 std::string(kDefaultBatch) + R"(,"sslmode":"prefer"})";
    EXPECT_EQ(core::write_json_text(ClickHouseConfig{}), clickhouse);
    EXPECT_EQ(core::write_json_text(yaml_value<ClickHouseConfig>("{}")), clickhouse);
    EXPECT_EQ(core::write_json_text(PostgresConfig{}), postgres);
    EXPECT_EQ(core::write_json_text(yaml_value<PostgresConfig>("{}")), postgres);
    EXPECT_EQ(yaml_value<PostgresConfig>("sources: ~\nsink_batch: ~"), PostgresConfig{});
    EXPECT_FALSE(yaml_value<std::optional<ClickHouseConfig>>("~").has_value());
}

TEST(SinkBatchConfigRead, MissingEmptyAndNullAreTheSame) {
    for (const auto* text : {"enabled: false", "sink_batch: {}", "sink_batch: ~", "sink_batch:"}) {
        EXPECT_EQ(core::write_json_text(yaml_value<ClickHouseConfig>(text).sink_batch), kDefaultBatch) << text;
        EXPECT_EQ(yaml_value<PostgresConfig>(text).sink_batch, sinks::SinkBatchConfig{}) << text;
    }
}

TEST(PostgresSslModeRead, SevenSpellingsCaseSensitive) {
    struct Case {
        std::string_view word;
        PostgresSslMode mode;
        std::string_view written;
    };
    const Case cases[] = {
        {"disable", PostgresSslMode::disable, "disable"},
        {"prefer", PostgresSslMode::prefer, "prefer"},
        {"require", PostgresSslMode::require, "require"},
        {"verify-ca", PostgresSslMode::verify_ca, "verify-ca"},
        {"verify_ca", PostgresSslMode::verify_ca, "verify-ca"},
        {"verify-full", PostgresSslMode::verify_full, "verify-full"},
        {"verify_full", PostgresSslMode::verify_full, "verify-full"},
    };
    for (const auto& c : cases) {
        const auto p = yaml_value<PostgresConfig>("sslmode: " + std::string(c.word));
        EXPECT_EQ(p.sslmode, c.mode) << c.word;
        EXPECT_EQ(core::write_json_text(p.sslmode), "\"" + std::string(c.written) + "\"");
    }
    constexpr std::string_view all =
        "expected one of `disable`, `prefer`, `require`, `verify-ca`, `verify_ca`, `verify-full`, `verify_full`";
    for (std::string_view bad : {"allow", "Verify-Full", "PREFER"})
        EXPECT_EQ(yaml_error<PostgresConfig>("sslmode: " + std::string(bad)),
                  "sslmode: unknown variant `" + std::string(bad) + "`, " + std::string(all) + " at line 1 column 10");
    EXPECT_EQ(yaml_error<PostgresConfig>("sslmode: 1"),
              "sslmode: invalid type: integer `1`, expected enum PostgresSslMode at line 1 column 10");
}

TEST(SqlQueryRead, RequiredKeysDefaultsAndValues) {
    const auto c = yaml_value<ClickHouseConfig>(R"(
enabled: true
url: http://ch:8123
database: plant
user: reader
password: ${CH_PASSWORD}
sink_table: telemetry
sources:
  - {id: q1, query: "SELECT 1"}
  - {id: q2, name: Second, query: "SELECT 2", interval_ms: 500, schedule: "*/5 * * * * *", cursor_column: ts}
)");
    EXPECT_EQ(c.database, "plant");
    EXPECT_EQ(c.sink_table, "telemetry");
    ASSERT_EQ(c.sources.size(), 2u);
    EXPECT_EQ(c.sources[0].interval_ms, 10000u);
    EXPECT_FALSE(c.sources[0].schedule.has_value());
    EXPECT_EQ(c.sources[1], (ClickHouseQuery{"q2", "Second", "SELECT 2", 500, "*/5 * * * * *", "ts"}));
    // Also by position; the query is the third member.
    EXPECT_EQ(yaml_value<ClickHouseConfig>("sources: [[q3, ~, SELECT 3, 700]]").sources.at(0),
              (ClickHouseQuery{"q3", std::nullopt, "SELECT 3", 700, std::nullopt, std::nullopt}));
    const std::string short_query = yaml_error<PostgresConfig>("sources: [[q3, n]]");
    EXPECT_TRUE(short_query.starts_with("sources[0]: invalid length 2, expected struct PostgresQuery with 6 elements"))
        << short_query;

    const ErrorCase ch_cases[] = {
        {"sources: [{id: a}]", "sources[0]: missing field `query` at line 1 column 16"},
        {"sources: [{name: n}]", "sources[0]: missing field `id` at line 1 column 18"},
        {"sources: [{id: a, query: q, interval_ms: 1.0}]",
         "sources[0].interval_ms: invalid type: floating point `1.0`, expected u64 at line 1 column 42"},
        {"sources: [5]", "sources[0]: invalid type: integer `5`, expected struct ClickHouseQuery at line 1 column 11"},
        {"url: 8123", "url: invalid type: integer `8123`, expected a string at line 1 column 6"},
        {"enabled: 'true'", "enabled: invalid type: string \"true\", expected a boolean at line 1 column 10"},
    };
    for (const auto& e : ch_cases) EXPECT_EQ(yaml_error<ClickHouseConfig>(e.yaml), e.message) << e.yaml;
    EXPECT_EQ(yaml_error<PostgresConfig>("sources: [7]"),
              "sources[0]: invalid type: integer `7`, expected struct PostgresQuery at line 1 column 11");
    EXPECT_EQ(yaml_error<PostgresConfig>("sources: [{query: q}]"),
              "sources[0]: missing field `id` at line 1 column 19");
}

TEST(PostgresConfigRead, KeepsConnectionKeys) {
    const auto p = yaml_value<PostgresConfig>(R"(
enabled: true
url: postgres://u@db/plant
sslmode: verify_full
ca_cert: /etc/ca.pem
client_cert: /etc/c.pem
client_key: /etc/k.pem
sink_batch: {sink_batch_rows: 10, on_full: block}
sources: [{id: p, query: "SELECT 1"}]
unknown_key: [1, {a: 2}]
)");
    EXPECT_TRUE(p.enabled);
    EXPECT_EQ(p.sslmode, PostgresSslMode::verify_full);
    EXPECT_EQ(p.ca_cert, "/etc/ca.pem");
    EXPECT_EQ(p.client_cert, "/etc/c.pem");
    EXPECT_EQ(p.client_key, "/etc/k.pem");
    EXPECT_EQ(p.sink_batch.sink_batch_rows, 10u);
    EXPECT_EQ(p.sink_batch.on_full, sinks::OverflowPolicy::Block);
    ASSERT_EQ(p.sources.size(), 1u);
    EXPECT_EQ(p.sources[0].interval_ms, 10000u);
}

}  // namespace
}  // namespace kelm::postgres
