// Reads the configuration fragment that sets every key of the transform,
// insight, finance and assurance sections once, through the section types
// the whole configuration uses for those keys.
#include <filesystem>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "core/core_test_support.hpp"

#include <nlohmann/json.hpp>

#include "assurance/assurance_settings.hpp"
#include "finance/finance_settings.hpp"
#include "insight/insight_settings.hpp"
#include "engine/pipelines/transform_settings.hpp"

namespace kelm::config {
namespace {

// Only transform is optional; the other three sections are plain members and are used below
// without a presence check.
struct FragmentSections {
    std::optional<pipeline::TransformConfig> transform;
    insight::InsightConfig insight;
    finance::FinanceConfig finance;
    assurance::AssuranceConfig assurance;
};

}  // namespace
}  // namespace kelm::config

namespace kelm::core {
// The reader finds the keys through this specialization, so it must be declared before the test
// instantiates read_yaml for FragmentSections.
template <>
struct RecordInfo<config::FragmentSections> {
    using R = config::FragmentSections;
    static constexpr std::string_view name = "AppConfig";
    static constexpr auto null_policy = NullPolicy::config;
    static inline const auto fields = FieldList{field("transform", &R::transform), field("insight", &R::insight),
                                                 field("finance", &R::finance), field("assurance", &R::assurance)};
};
}  // namespace kelm::core

namespace kelm::config {
namespace {

TEST(TransformInsightFinanceAssuranceFragment, EveryKeySetReadsWithoutError) {
    auto read = core::test_support::read_yaml<FragmentSections>(core::test_support::full_config_text());
    // On failure the message shows the error with its path, and the test stops before the result
    // is dereferenced.
    ASSERT_TRUE(read) << read.error().with_path();
    const auto& s = *read;

    ASSERT_TRUE(s.transform);
    const auto& t = *s.transform;
    EXPECT_EQ(t.on_error, "fail");
    ASSERT_TRUE(t.default_route && t.executor && t.openapi);
    // The extra parentheses keep the comma inside the braces from being taken as a macro argument
    // separator.
    EXPECT_EQ(t.default_route->sinks, (std::vector<std::string>{"hub", "storage"}));
    // 0.25 has an exact binary form, so comparing for equality is sound here.
    EXPECT_EQ(t.executor->trace_sample_rate, 0.25);
    EXPECT_EQ(t.executor->http_env_allowlist.at(1), "secret:erp_*");
    EXPECT_EQ(t.openapi->specs.at(0).url, "https://erp.example.com/openapi.json");
    ASSERT_EQ(t.sources.size(), 1u);
    // The inline pipeline is checked for presence before its nodes and edges are read through it.
    ASSERT_TRUE(t.sources[0].pipeline_inline);
    EXPECT_EQ(t.sources[0].pipeline_inline->nodes.size(), 2u);
    EXPECT_EQ(t.sources[0].pipeline_inline->edges->at(0).to, "out");

    EXPECT_TRUE(s.insight.metrics.enabled);
    EXPECT_EQ(s.insight.sla.window_minutes, 20u);
    // RetryConfig defaults max_ms to 30000, so 10000 can only come from the text and shows that
    // the nested key was read.
    EXPECT_EQ(s.insight.siem.retry.max_ms, 10000u);
    ASSERT_EQ(s.insight.siem.sinks.size(), 1u);
    // The kind is recovered from the variant: index 0 is the syslog alternative and gives
    // "syslog".
    EXPECT_EQ(siem_sink_kind(s.insight.siem.sinks[0].settings), "syslog");
    ASSERT_TRUE(s.insight.report.email);
    EXPECT_EQ(s.insight.report.email->smtp_port, 465);
    EXPECT_EQ(s.insight.report.schedule.day_of_month, 2u);

    EXPECT_TRUE(s.finance.cases.digest.weekdays_only);
    EXPECT_EQ(s.finance.approvals.max_resume_attempts, 8u);
    EXPECT_EQ(s.finance.go_live.approver_role, "editor");

    EXPECT_EQ(s.assurance.timezone, "Europe/Berlin");
    ASSERT_EQ(s.assurance.scanners.size(), 1u);
    EXPECT_EQ(s.assurance.scanners[0].terminator, 13);
    // The whole transport is compared as one value, so a difference in the alternative or in a
    // field taking part in its equality fails the test. The parentheses of the constructor call
    // also shield the commas from the macro.
    EXPECT_EQ(s.assurance.scanners[0].transport,
              printer::TransportConfig(printer::SerialTransport{"/dev/ttyUSB0", 115200, 8, printer::Parity::even, 1,
                                                                printer::FlowControl::software}));
}

}  // namespace
}  // namespace kelm::config
