/*
 * Turns short YAML texts into an InsightConfig and checks the values or the error text that comes
 * out. Texts that should parse go through insight_of, while refused ones are compared with the
 * full message, less its position. Together the tests draw a line: a wrong kind, a number too
 * large for its type or a repeated key fails at reading, but an odd value that fits its type is
 * read as it stands.
 */
#include "insight/insight_settings.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "core/core_test_support.hpp"

namespace kelm::insight {
namespace {

using core::test_support::read_yaml;
using core::test_support::yaml_error_without_position;

// The message must match whole, so a change in wording or in the path before the colon fails the
// case.
struct ErrorCase {
    const char* yaml;
    const char* message;
};

// A failed read is recorded with its YAML and error path, then defaults are returned, so the
// calling test runs on to its other checks instead of dereferencing an empty result.
InsightConfig insight_of(const char* yaml) {
    auto r = read_yaml<InsightConfig>(yaml);
    EXPECT_TRUE(r) << yaml << ": " << (r ? "" : r.error().with_path());
    return r ? std::move(*r) : InsightConfig{};
}

TEST(InsightConfig, EmptyNullAndNestedNullsAllGiveDefaults) {
    // Pins the defaults as literal text, including key order. The report's title and email are
    // unset by default and so do not appear in it at all.
    const char* golden =
        R"({"metrics":{"enabled":false},)"
        R"("sla":{"enabled":true,"minute_retention_hours":48,"hour_retention_days":90,"flush_secs":10,)"
        R"("evaluate_secs":60,"window_minutes":15,"min_requests":5},)"
        R"("siem":{"enabled":false,"sources":{"audit":true,"alerts":true,"logs":true},"log_level":"warn",)"
        R"("queue_capacity":10000,"batch":{"max_events":100,"max_bytes":1000000,"flush_secs":5},)"
        R"("retry":{"max_attempts":6,"initial_ms":500,"max_ms":30000},"sinks":[]},)"
        R"("report":{"timezone":"UTC","schedule":{"enabled":false,"day_of_month":1,"hour":6},"recipients":[]}})";
    EXPECT_EQ(core::write_json_text(InsightConfig{}), golden);
    // Null is tried at three depths: the whole document, a section, and a block or list inside a
    // section. Each must equal the defaults. A null scalar differs: the refusal cases below expect
    // an error for a null timezone.
    for (const char* yaml : {"{}", "~", "metrics:\nsla:\nsiem:\nreport:\n",
                             "siem: {sources: ~, batch: ~, retry: ~, sinks: ~}\nreport: {schedule: ~}\n"}) {
        EXPECT_EQ(insight_of(yaml), InsightConfig{}) << yaml;
    }
}

TEST(InsightConfig, DefaultsApplyPerKey) {
    const auto i = insight_of("sla: {enabled: false}\nreport: {recipient: [a@b.c], schedule: {hour: 23}}\n");
    EXPECT_FALSE(i.sla.enabled);
    EXPECT_EQ(i.sla.minute_retention_hours, 48u);
    EXPECT_EQ(i.sla.min_requests, 5u);
    // A misspelt key is skipped; the list stays empty.
    EXPECT_TRUE(i.report.recipients.empty());
    EXPECT_EQ(i.report.schedule.hour, 23u);
    EXPECT_EQ(i.report.schedule.day_of_month, 1u);
}

// Holds values such as hour 99, an unknown zone and a blank title. They fit their types, so
// reading must keep them unchanged, neither clamped nor replaced by a default.
TEST(InsightConfig, ReadsValuesThatValidationJudgesLater) {
    const auto i = insight_of(R"(
metrics: {enabled: true}
sla: {evaluate_secs: 4, window_minutes: 3000, minute_retention_hours: 0}
report:
  timezone: Not/AZone
  schedule: {enabled: false, day_of_month: 31, hour: 99}
  recipients: [ops@example.com, "not a mailbox"]
  title: "  "
  email: {smtp_host: mail.local, smtp_port: 0, username: u, from: "ops@example.com", to: []}
)");
    EXPECT_TRUE(i.metrics.enabled);
    EXPECT_EQ(i.sla.evaluate_secs, 4u);
    EXPECT_EQ(i.sla.window_minutes, 3000u);
    EXPECT_EQ(i.sla.minute_retention_hours, 0u);
    EXPECT_EQ(i.report.timezone, "Not/AZone");
    EXPECT_EQ(i.report.schedule.day_of_month, 31u);
    EXPECT_EQ(i.report.recipients, (std::vector<std::string>{"ops@example.com", "not a mailbox"}));
    EXPECT_EQ(i.report.title, "  ");
    // The channel checks of the alert settings do not apply to the report's mail settings.
    ASSERT_TRUE(i.report.email);
    EXPECT_EQ(i.report.email->smtp_host, "mail.local");
    EXPECT_EQ(i.report.email->smtp_port, 0);
    EXPECT_FALSE(i.report.email->password);

    // A null email block reads as no block, which differs from an empty or partial one: that fails
    // on its missing smtp_host.
    EXPECT_FALSE(insight_of("report: {email: ~}").report.email);
}

// The part before the colon is the path to the bad key. A repeated key is reported at the map that
// holds it, so a repeated top-level key has no path. Values are not converted: '6' is no number
// and 1.0 no integer. 4294967296 is 2^32, one more than a u32 can hold.
TEST(InsightConfig, RefusesWrongKindsRangesAndRepeats) {
    const ErrorCase cases[] = {
        {"sla: 5", "sla: invalid type: integer `5`, expected struct SlaConfig"},
        {"sla: [1]", "sla: invalid type: sequence, expected struct SlaConfig"},
        {"metrics: {enabled: 'true'}", "metrics.enabled: invalid type: string \"true\", expected a boolean"},
        {"sla: {minute_retention_hours: 4294967296}",
         "sla.minute_retention_hours: invalid value: integer `4294967296`, expected u32"},
        {"sla: {window_minutes: -1}", "sla.window_minutes: invalid value: integer `-1`, expected u32"},
        {"sla: {flush_secs: 1.0}", "sla.flush_secs: invalid type: floating point `1.0`, expected u64"},
        {"report: {schedule: {hour: -1}}", "report.schedule.hour: invalid value: integer `-1`, expected u32"},
        {"report: {schedule: {hour: '6'}}", "report.schedule.hour: invalid type: string \"6\", expected u32"},
        {"report: {timezone: ~}", "report.timezone: invalid type: null, expected a string"},
        {"report: {recipients: ops@example.com}",
         "report.recipients: invalid type: string \"ops@example.com\", expected a sequence"},
        {"report: {email: {from: a@b.c, to: [a@b.c]}}", "report.email: missing field `smtp_host`"},
        {"report: {email: [x]}", "report.email: invalid type: sequence, expected struct EmailAlertConfig"},
        {"report: {title: 5}", "report.title: invalid type: integer `5`, expected a string"},
        {"sla: {enabled: true, enabled: true}", "sla: duplicate field `enabled`"},
        {"metrics: {}\nmetrics: {}", "duplicate field `metrics`"},
    };
    for (const auto& c : cases) EXPECT_EQ(yaml_error_without_position<InsightConfig>(c.yaml), c.message) << c.yaml;
}

}  // namespace
}  // namespace kelm::insight
