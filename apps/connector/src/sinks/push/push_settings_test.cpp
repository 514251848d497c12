// The typed-record layer needs the complete JSON type before its headers.
#include <nlohmann/json.hpp>

#include "core/core_test_support.hpp"
#include "sinks/push/push_settings.hpp"

#include <gtest/gtest.h>

namespace kelm::sinks::push {
namespace {

using namespace kelm::core::test_support;

// The left side of each pair is YAML input; the right side is the JSON expected for it, or the
// error text in the failing cases.
TEST(PushQueueConfig, RequiresEnabledAndDefaultsTheRest) {
    // A variant may be written as a plain word or as a YAML tag, so `block` and `!block` agree.
    // Unknown keys are skipped together with whatever is nested in them, and a quota of 0 survives
    // instead of becoming 500.
    expect_values<PushQueueConfig>({
        {"enabled: true", R"({"enabled":true,"max_quota_mb":500,"on_full":"evict_oldest"})"},
        {"enabled: false\nmax_quota_mb: 0\non_full: block", R"({"enabled":false,"max_quota_mb":0,"on_full":"block"})"},
        {"enabled: true\non_full: !block", R"({"enabled":true,"max_quota_mb":500,"on_full":"block"})"},
        {"enabled: true\non_full: !evict_oldest", R"({"enabled":true,"max_quota_mb":500,"on_full":"evict_oldest"})"},
        {"enabled: true\nunknown: [1, {a: b}]", R"({"enabled":true,"max_quota_mb":500,"on_full":"evict_oldest"})"},
    });
    // A bad value is reported with its key in front and the position of the value: in `on_full:
    // Block` the value starts at column 10. Missing and duplicate keys have no such prefix. A lone
    // key without `enabled` is reported at that key's value, hence column 15 after `max_quota_mb:
    // `, and an empty mapping at column 1.
    expect_errors<PushQueueConfig>({
        {"max_quota_mb: 10", "missing field `enabled` at line 1 column 15"},
        {"{}", "missing field `enabled` at line 1 column 1"},
        {"enabled: true\non_full: Block",
         "on_full: unknown variant `Block`, expected `evict_oldest` or `block` at line 2 column 10"},
        {"enabled: true\non_full: drop",
         "on_full: unknown variant `drop`, expected `evict_oldest` or `block` at line 2 column 10"},
        {"enabled: true\non_full: 1",
         "on_full: invalid type: integer `1`, expected enum OverflowPolicy at line 2 column 10"},
        {"enabled: true\non_full: ~", "on_full: invalid type: null, expected enum OverflowPolicy at line 2 column 10"},
        {"enabled: true\non_full: block\non_full: block", "duplicate field `on_full` at line 3 column 10"},
        {"enabled: \"true\"", "enabled: invalid type: string \"true\", expected a boolean at line 1 column 10"},
        {"enabled: true\nmax_quota_mb: 1.5",
         "max_quota_mb: invalid type: floating point `1.5`, expected u64 at line 2 column 15"},
    });
}

// Read directly, the record would insist on `enabled`; wrapped in an optional, null means that the
// whole section is absent.
TEST(PushQueueConfig, NullReadsAsNone) {
    EXPECT_FALSE(yaml_value<std::optional<PushQueueConfig>>("~").has_value());
}

TEST(BatchPushConfig, Defaults) {
    // Null and a missing key come out the same for the optional strings: neither appears in the
    // JSON. Any text passes as `format`, and 0 is kept for both numbers.
    expect_values<BatchPushConfig>({
        {"enabled: true", R"({"enabled":true,"max_records":100,"flush_interval_secs":5})"},
        {"enabled: true\nformat: anything\nendpoint: ~\napi_token: ~\nmax_records: 0",
         R"({"enabled":true,"format":"anything","max_records":0,"flush_interval_secs":5})"},
        {"enabled: true\nformat: kelmdesk\nendpoint: https://t/api\napi_token: k\nmax_records: "
         "10\nflush_interval_secs: 0",
         R"({"enabled":true,"format":"kelmdesk","endpoint":"https://t/api","api_token":"k","max_records":10,)"
         R"("flush_interval_secs":0})"},
    });
    // A number is not converted to text, so `format: 1` fails. -1 is an "invalid value" and not an
    // "invalid type": it is an integer, but outside the u64 range.
    expect_errors<BatchPushConfig>({
        {"format: hmac", "missing field `enabled` at line 1 column 9"},
        {"enabled: true\nformat: 1", "format: invalid type: integer `1`, expected a string at line 2 column 9"},
        {"enabled: true\nmax_records: -1",
         "max_records: invalid value: integer `-1`, expected u64 at line 2 column 14"},
    });
}

TEST(BackfillConfig, EverythingOptional) {
    // Spaces around `start` must come through untouched, and `device_id` follows
    // `max_records_per_sec` in the output although the input has them the other way round.
    expect_values<BackfillConfig>({
        {"{}", R"({"max_records_per_sec":1000})"},
        {"~", R"({"max_records_per_sec":1000})"},
        // Timestamps are kept as written; the loader checks them.
        {"start: ' 2024-01-01T00:00:00Z '\nend: nonsense\ndevice_id: m1\nmax_records_per_sec: 5",
         R"({"start":" 2024-01-01T00:00:00Z ","end":"nonsense","max_records_per_sec":5,"device_id":"m1"})"},
    });
    // An unquoted 2024 is an integer in YAML and is refused, even though any string would be
    // taken.
    expect_errors<BackfillConfig>({
        {"start: 2024", "start: invalid type: integer `2024`, expected a string at line 1 column 8"},
    });
}

// Covers the nested records as well, since deadband and aggregation are read here through their
// parent.
TEST(PreProcessConfig, DeadbandNumbersAndRules) {
    // Whole numbers are accepted as thresholds and written as floating point, so 5 becomes 5.0.
    // The tags go in as t2, t1, t3 and come out sorted; t3, given as null, stays in the map as an
    // empty rule instead of being dropped.
    expect_values<PreProcessConfig>({
        {"{}", "{}"},
        {"deadband: ~\naggregation: ~", "{}"},
        {"deadband: {abs: 5, pct: ~}", R"({"deadband":{"abs":5.0,"per_tag":{}}})"},
        {"deadband: {abs: -0.5, pct: 2.5, per_tag: ~}", R"({"deadband":{"abs":-0.5,"pct":2.5,"per_tag":{}}})"},
        {"deadband:\n  per_tag:\n    t2: {pct: 1}\n    t1: {abs: -3}\n    t3: ~",
         R"({"deadband":{"per_tag":{"t1":{"abs":-3.0},"t2":{"pct":1.0},"t3":{}}}})"},
        {"aggregation: {}", R"({"aggregation":{"interval_secs":60,"mode":"raw"}})"},
        {"aggregation: {mode: both, interval_secs: 0}", R"({"aggregation":{"interval_secs":0,"mode":"both"}})"},
        {"aggregation: {mode: !agg }", R"({"aggregation":{"interval_secs":60,"mode":"agg"}})"},
    });
    const auto p = yaml_value<PreProcessConfig>("deadband: {abs: 5}");
    // An empty optional never equals a number, so this also proves that the threshold is set.
    EXPECT_EQ(p.deadband->abs, 5.0);
    // Conversion between number types goes one way: an integer is fine for a threshold, but 1.0 is
    // refused for the u64 interval. Quoted numbers are strings and fail too. With three variants
    // the message says "expected one of", where the two of `on_full` are joined by "or". A null
    // mode is an error and does not select the default.
    expect_errors<PreProcessConfig>({
        {"deadband: {abs: \"5\"}", "deadband.abs: invalid type: string \"5\", expected f64 at line 1 column 17"},
        {"deadband: {pct: true}", "deadband.pct: invalid type: boolean `true`, expected f64 at line 1 column 17"},
        {"deadband: {per_tag: {t: 5}}",
         "deadband.per_tag.t: invalid type: integer `5`, expected struct DeadbandRule at line 1 column 25"},
        {"deadband: {per_tag: {t: {abs: x}}}",
         "deadband.per_tag.t.abs: invalid type: string \"x\", expected f64 at line 1 column 31"},
        {"deadband: 1", "deadband: invalid type: integer `1`, expected struct DeadbandConfig at line 1 column 11"},
        {"aggregation: {mode: avg}",
         "aggregation.mode: unknown variant `avg`, expected one of `raw`, `agg`, `both` at line 1 column 21"},
        {"aggregation: {mode: Raw}",
         "aggregation.mode: unknown variant `Raw`, expected one of `raw`, `agg`, `both` at line 1 column 21"},
        {"aggregation: {mode: ~}",
         "aggregation.mode: invalid type: null, expected enum AggregationMode at line 1 column 21"},
        {"aggregation: {interval_secs: 1.0}",
         "aggregation.interval_secs: invalid type: floating point `1.0`, expected u64 at line 1 column 30"},
    });
}

// Pins which missing key is named first, so reordering the field list can break these cases.
TEST(HealthReportConfig, RequiredKeysInOrder) {
    // An empty endpoint is still a string and satisfies the required key; the unset token is left
    // out of the JSON.
    expect_values<HealthReportConfig>({
        {"enabled: false\nendpoint: ''", R"({"enabled":false,"endpoint":"","interval_secs":60})"},
        {"enabled: true\nendpoint: https://h/r\nbearer_token: b\ninterval_secs: 5",
         R"({"enabled":true,"endpoint":"https://h/r","bearer_token":"b","interval_secs":5})"},
    });
    // Null for the whole record behaves like `{}` and so fails on `enabled`, while null for
    // `endpoint` is a type error at the value and not a missing field. Switching the report off
    // does not lift the need for an endpoint.
    expect_errors<HealthReportConfig>({
        {"{}", "missing field `enabled` at line 1 column 1"},
        {"endpoint: x", "missing field `enabled` at line 1 column 11"},
        {"enabled: false", "missing field `endpoint` at line 1 column 10"},
        {"~", "missing field `enabled` at line 1 column 1"},
        {"enabled: true\nendpoint: ~", "endpoint: invalid type: null, expected a string at line 2 column 11"},
    });
}

}  // namespace
}  // namespace kelm::sinks::push
