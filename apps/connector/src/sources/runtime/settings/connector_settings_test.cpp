// The typed-record layer needs the complete JSON type before its headers.
#include <nlohmann/json.hpp>

#include "sources/runtime/settings/connector_settings.hpp"
#include "core/core_test_support.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

namespace kelm::connector {
namespace {

using namespace kelm::core::test_support;

// The sections as the top-level document carries them: `connector` and
// `logging` fall back to their defaults, `storage` is optional.
struct Sections {
    ConnectorConfig connector;
    LoggingConfig logging;
    // Optional, so that a section left out or null can be told from one written as `{}`, which is
    // present with its defaults.
    std::optional<StorageConfig> storage;
};

}  // namespace
}  // namespace kelm::connector

namespace kelm::core {
// The specialization has to stand in `kelm::core`, which is why the unnamed namespace is closed
// above and opened again below. It must also come before the first test that reads a `Sections`.
template <>
struct RecordInfo<connector::Sections> {
    using C = connector::Sections;
    static constexpr std::string_view name = "AppConfig";
    static constexpr auto null_policy = NullPolicy::config;
    static inline const auto fields =
        FieldList{field("connector", &C::connector), field("logging", &C::logging), field("storage", &C::storage)};
};
}  // namespace kelm::core

namespace kelm::connector {
namespace {

// The JSON text of a section read from an empty mapping, with keys in the order of the record's
// field list. Optional fields without a value, such as `hmac_key_id` or `batch`, are not written
// at all. The port is 0 because the field list gives its own default for a missing key. A new
// field that is not optional changes this text.
constexpr std::string_view kReadDefaults =
    R"({"name":"","poll_interval_ms":5000,"push_endpoint":"","hmac_secret":"","push_headers":{},)"
    R"("health_check_port":0,"bind_addr":"127.0.0.1","cors_origins":[],"allow_private_sources":true,)"
    R"("adapter_read_timeout_ms":30000,"mcp":{"enabled":true,"read_only":false}})";

TEST(ConnectorConfig, EmptyOrNullSectionReadsDefaultsWithPortZero) {
    // The third input holds just an unknown key: it is passed over, whatever its value, and every
    // known field keeps its default.
    expect_values<ConnectorConfig>({{"{}", kReadDefaults}, {"~", kReadDefaults}, {"colour: [1, 2]", kReadDefaults}});
}

TEST(ConnectorConfig, DefaultRecordListensOnPort3000) {
    // Built without the reader, so the member initializer sets the port, not the default in the
    // field list.
    const ConnectorConfig d;
    EXPECT_EQ(d.health_check_port, 3000);
    std::string golden(kReadDefaults);
    // The port is the one difference between the two defaults. The 21 characters replaced are the
    // quoted key (19), the colon and the digit 0, so the count must change along with the key or
    // the value.
    golden.replace(golden.find("\"health_check_port\":0"), 21, "\"health_check_port\":3000");
    EXPECT_EQ(core::write_json_text(d), golden);
}

TEST(ConnectorConfig, ReadsEveryKey) {
    // Nearly every value differs from its default, so a key that was not read shows up below as
    // the default.
    const auto c = yaml_value<ConnectorConfig>(R"(
name: line-1
poll_interval_ms: 250
push_endpoint: https://example.test/push
hmac_secret: s3
push_headers: {X-B: "2", X-A: "1"}
hmac_key_id: k1
health_check_port: 8080
bind_addr: 0.0.0.0
api_token: t
cors_origins: [https://a.test, https://b.test]
allow_private_sources: false
data_dir: /var/lib/kelm
adapter_read_timeout_ms: 100
push_queue: {enabled: true}
batch: {enabled: false}
backfill: {}
preprocess: {}
health_report: {enabled: false, endpoint: ""}
mcp: {read_only: true}
)");
    EXPECT_EQ(c.name, "line-1");
    EXPECT_EQ(c.poll_interval_ms, 250u);
    EXPECT_EQ(c.push_endpoint, "https://example.test/push");
    EXPECT_EQ(c.hmac_secret, "s3");
    // The input names X-B before X-A; the map is sorted by key, so the order in the document does
    // not matter.
    EXPECT_EQ(c.push_headers, (std::map<std::string, std::string>{{"X-A", "1"}, {"X-B", "2"}}));
    EXPECT_EQ(c.hmac_key_id, "k1");
    EXPECT_EQ(c.health_check_port, 8080);
    EXPECT_EQ(c.bind_addr, "0.0.0.0");
    EXPECT_EQ(c.api_token, "t");
    EXPECT_EQ(c.cors_origins, (std::vector<std::string>{"https://a.test", "https://b.test"}));
    EXPECT_FALSE(c.allow_private_sources);
    EXPECT_EQ(c.data_dir, "/var/lib/kelm");
    EXPECT_EQ(c.adapter_read_timeout_ms, 100u);
    ASSERT_TRUE(c.push_queue.has_value());
    EXPECT_TRUE(c.push_queue->enabled);
    // Presence and the switch inside are separate: `batch: {enabled: false}` still gives a section
    // that is there. An empty mapping is enough for `backfill` and `preprocess`.
    ASSERT_TRUE(c.batch.has_value());
    EXPECT_TRUE(c.backfill.has_value());
    EXPECT_TRUE(c.preprocess.has_value());
    ASSERT_TRUE(c.health_report.has_value());
    // `enabled` was not given and keeps its default of true beside the `read_only` that was.
    EXPECT_EQ(c.mcp, (McpConfig{.enabled = true, .read_only = true}));
}

TEST(ConnectorConfig, NullRules) {
    // Null is accepted for maps, sequences, optional fields and the nested `mcp` record. Each then
    // reads as if its key had been left out.
    const auto c = yaml_value<ConnectorConfig>(
        "push_headers: ~\ncors_origins: ~\nhmac_key_id: ~\napi_token: ~\ndata_dir: ~\n"
        "push_queue: ~\nbatch: ~\nbackfill: ~\npreprocess: ~\nhealth_report: ~\nmcp: ~\n");
    // Comparing the whole text also shows that the optional sections stay empty, since a present
    // one would be written.
    EXPECT_EQ(core::write_json_text(c), kReadDefaults);
    // Plain strings, numbers and booleans refuse null instead of taking their default. The column
    // is that of the value, counted from 1: `name: ` fills six columns, so the null stands in
    // column 7.
    expect_errors<ConnectorConfig>({
        {"name: ~", "name: invalid type: null, expected a string at line 1 column 7"},
        {"bind_addr: ~", "bind_addr: invalid type: null, expected a string at line 1 column 12"},
        {"poll_interval_ms: ~", "poll_interval_ms: invalid type: null, expected u64 at line 1 column 19"},
        {"allow_private_sources: ~",
         "allow_private_sources: invalid type: null, expected a boolean at line 1 column 24"},
    });
}

TEST(ConnectorConfig, ValueKindsAndRanges) {
    expect_errors<ConnectorConfig>({
        {"health_check_port: 70000",
         "health_check_port: invalid value: integer `70000`, expected u16 at line 1 column 20"},
        {"health_check_port: -1", "health_check_port: invalid value: integer `-1`, expected u16 at line 1 column 20"},
        {"health_check_port: \"8080\"",
         "health_check_port: invalid type: string \"8080\", expected u16 at line 1 column 20"},
        {"poll_interval_ms: -5", "poll_interval_ms: invalid value: integer `-5`, expected u64 at line 1 column 19"},
        {"poll_interval_ms: 1.5",
         "poll_interval_ms: invalid type: floating point `1.5`, expected u64 at line 1 column 19"},
        {"poll_interval_ms: 1.0",
         "poll_interval_ms: invalid type: floating point `1.0`, expected u64 at line 1 column 19"},
        {"allow_private_sources: \"false\"",
         "allow_private_sources: invalid type: string, expected a boolean at line 1 column 24"},
        {"name: 5", "name: invalid type: integer `5`, expected a string at line 1 column 7"},
        {"name: true", "name: invalid type: boolean `true`, expected a string at line 1 column 7"},
        {"push_headers: {X-A: 5}",
         "push_headers.X-A: invalid type: integer `5`, expected a string at line 1 column 21"},
        {"push_headers: [a]", "push_headers: invalid type: sequence, expected a map at line 1 column 15"},
        {"cors_origins: [a, 7]", "cors_origins[1]: invalid type: integer `7`, expected a string at line 1 column 19"},
        {"cors_origins: a", "cors_origins: invalid type: string \"a\", expected a sequence at line 1 column 15"},
        {"mcp: 5", "mcp: invalid type: integer `5`, expected struct McpConfig at line 1 column 6"},
        {"mcp: {enabled: yes}", "mcp.enabled: invalid type: string \"yes\", expected a boolean at line 1 column 16"},
        {"push_queue: [true]",
         "push_queue: invalid type: sequence, expected struct PushQueueConfig at line 1 column 13"},
        {"name: a\nname: a", "duplicate field `name` at line 2 column 7"},
        {"mcp: {enabled: true, enabled: true}", "mcp: duplicate field `enabled` at line 1 column 31"},
        {"[]", "invalid type: sequence, expected struct ConnectorConfig at line 1 column 1"},
        {"text", "invalid type: string \"text\", expected struct ConnectorConfig at line 1 column 1"},
        {"Name: x\n1: y", "invalid type: integer `1`, expected a string at line 2 column 1"},
    });
}

TEST(ConnectorConfig, AcceptedForms) {
    // Port 0 passes the reader, which checks just the u16 range; turning it into the default port
    // is left to the loader.
    const auto yes = yaml_value<ConnectorConfig>("name: yes\nhealth_check_port: 0\nbind_addr: !t 10.0.0.1");
    EXPECT_EQ(yes.name, "yes");  // a word, not a boolean
    EXPECT_EQ(yes.health_check_port, 0);
    EXPECT_EQ(yes.bind_addr, "10.0.0.1");  // read through the tag
    // The highest port a u16 holds is still accepted.
    EXPECT_EQ(yaml_value<ConnectorConfig>("health_check_port: 65535").health_check_port, 65535);
    // The same key in two different mappings is no duplicate.
    const auto two = yaml_value<ConnectorConfig>("mcp: {enabled: false}\npush_queue: {enabled: true}");
    EXPECT_FALSE(two.mcp.enabled);
    EXPECT_TRUE(two.push_queue->enabled);
    // Key names are compared exactly.
    EXPECT_EQ(yaml_value<ConnectorConfig>("Name: x").name, "");
}

// A plain `~` leaves the optional section empty, but a tagged null makes it present and reads it
// like an empty mapping. That fails here because `enabled` has no default in this record.
TEST(PushQueueConfig, TaggedNullIsPresentWithDefaults) {
    // ... where `enabled` is then missing.
    EXPECT_EQ(yaml_error<ConnectorConfig>("push_queue: !on"),
              "push_queue: missing field `enabled` at line 1 column 13");
}

TEST(LoggingAndStorage, DefaultsAndErrors) {
    // The filter text comes through unchanged, commas and equals signs included.
    expect_values<LoggingConfig>({{"{}", R"({"level":"info"})"},
                                  {"~", R"({"level":"info"})"},
                                  {"level: debug,kelm_loom=trace", R"({"level":"debug,kelm_loom=trace"})"}});
    expect_values<StorageConfig>(
        {{"{}", R"({"retention_days":7,"max_size_mb":0})"},
         {"retention_days: 30\nmax_size_mb: 1024", R"({"retention_days":30,"max_size_mb":1024})"}});
    // For these two records a default-constructed value and an empty mapping give the same text,
    // unlike the connector section with its port.
    EXPECT_EQ(core::write_json_text(LoggingConfig{}), R"({"level":"info"})");
    EXPECT_EQ(core::write_json_text(StorageConfig{}), R"({"retention_days":7,"max_size_mb":0})");
    expect_errors<LoggingConfig>(
        {{"level: 3", "level: invalid type: integer `3`, expected a string at line 1 column 8"},
         {"level: ~", "level: invalid type: null, expected a string at line 1 column 8"}});
    // The last case has no path before its message, because the document itself is of the wrong
    // kind.
    expect_errors<StorageConfig>({
        {"retention_days: -1", "retention_days: invalid value: integer `-1`, expected u64 at line 1 column 17"},
        {"max_size_mb: \"5\"", "max_size_mb: invalid type: string \"5\", expected u64 at line 1 column 14"},
        {"5", "invalid type: integer `5`, expected struct StorageConfig at line 1 column 1"},
    });
}

TEST(Sections, AbsentAndNullSections) {
    const auto absent = yaml_value<Sections>("other: 1");
    // An absent section keeps the default-constructed record, so its port is 3000.
    EXPECT_EQ(absent.connector, ConnectorConfig{});
    EXPECT_EQ(absent.logging.level, "info");
    EXPECT_FALSE(absent.storage.has_value());

    const auto nulls = yaml_value<Sections>("connector:\nlogging:\nstorage:\n");
    // A section that is named but null goes through the reader like an empty mapping, so its port
    // is 0, not the 3000 of the absent one above. `storage`, being optional, stays empty in both
    // cases.
    EXPECT_EQ(core::write_json_text(nulls.connector), kReadDefaults);
    EXPECT_EQ(nulls.logging.level, "info");
    EXPECT_FALSE(nulls.storage.has_value());

    const auto empty = yaml_value<Sections>("storage: {}");
    ASSERT_TRUE(empty.storage.has_value());
    EXPECT_EQ(*empty.storage, StorageConfig{});

    // A tagged null stands for a present section with every default.
    const auto tagged = yaml_value<Sections>("storage: !on");
    // Unlike `push_queue: !on`, this succeeds, as both storage fields have defaults.
    ASSERT_TRUE(tagged.storage.has_value());
    EXPECT_EQ(tagged.storage->retention_days, 7u);

    expect_errors<Sections>({
        {"connector: true",
         "connector: invalid type: boolean `true`, expected struct ConnectorConfig at line 1 column 12"},
        {"logging: [a]", "logging: invalid type: sequence, expected struct LoggingConfig at line 1 column 10"},
    });
}

TEST(Sections, ConfigFragmentSetsEveryKey) {
    const std::string full_text = core::test_support::full_config_text();
    // The text comes from the shared test support, so a change to its values has to be matched in
    // the checks below.
    const auto s = yaml_value<Sections>(full_text);
    EXPECT_EQ(s.connector.name, "line-7-connector");
    EXPECT_EQ(s.connector.health_check_port, 8088);
    // `at` throws when the header is missing, which fails the test instead of reading a value that
    // is not there.
    EXPECT_EQ(s.connector.push_headers.at("X-Line"), "7");
    // Stops the test here if a section is missing, since the lines below dereference all five.
    ASSERT_TRUE(s.connector.push_queue && s.connector.batch && s.connector.backfill && s.connector.preprocess &&
                s.connector.health_report);
    EXPECT_EQ(s.connector.push_queue->on_full, sinks::OverflowPolicy::Block);
    EXPECT_EQ(s.connector.batch->format, "kelmdesk");
    EXPECT_EQ(s.connector.backfill->device_id, "press-1");
    EXPECT_EQ(s.connector.preprocess->deadband->per_tag.at("spindle_speed").abs, 10.0);
    EXPECT_EQ(s.connector.preprocess->aggregation->mode, sinks::push::AggregationMode::both);
    EXPECT_EQ(s.connector.health_report->interval_secs, 120u);
    EXPECT_TRUE(s.connector.mcp.read_only);
    EXPECT_EQ(s.logging.level, "info,kelm_loom::pipeline=debug");
    ASSERT_TRUE(s.storage.has_value());
    // 14 differs from the default of 7, so this cannot pass on a default alone.
    EXPECT_EQ(s.storage->retention_days, 14u);
}

}  // namespace
}  // namespace kelm::connector
