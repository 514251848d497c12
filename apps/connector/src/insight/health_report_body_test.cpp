#include "insight/health_report_body.hpp"

#include <limits>

#include <gtest/gtest.h>

#include "core/health_counters.hpp"
#include "core/json_writer.hpp"
#include "secrets/secret_registry.hpp"

namespace kelm::insight {
namespace {

using nlohmann::json;

const core::Instant kNow{1'700'000'000, 0};

TEST(HealthReportBody, TopLevelMembersInByteOrderWithTheVersionAndOffset) {
    const auto body = health_report_body({"edge-1", true, {}, std::nullopt}, kNow);
    std::vector<std::string> keys;
    for (const auto& [k, v] : body.items()) keys.push_back(k);
    EXPECT_EQ(keys, (std::vector<std::string>{"adapters", "clock_offset_secs", "connector", "counters", "data_quality",
                                              "push_queue", "reported_at", "running", "uptime_secs", "version"}));
    EXPECT_EQ(body["connector"], "edge-1");
    EXPECT_EQ(body["version"], "2.2.0");
    EXPECT_EQ(body["running"], true);
    EXPECT_EQ(body["push_queue"], json({{"enabled", false}}));
    EXPECT_EQ(body["counters"].size(), core::kHealthCounterCount);
    EXPECT_TRUE(body["counters"].contains("health_report_errors_total"));
    EXPECT_TRUE(body["uptime_secs"].is_number_unsigned());
    // The text goes out in the same order.
    EXPECT_TRUE(core::to_json_text(body).starts_with(R"({"adapters":[],"clock_offset_secs":)"));
}

TEST(HealthReportBody, ReportedAtWithOffsetAndTheDigitsNeeded) {
    struct Case {
        std::uint32_t nanos;
        const char* text;
    } cases[] = {{0, "2023-11-14T22:13:20+00:00"},
                 {500'000'000, "2023-11-14T22:13:20.500+00:00"},
                 {1'500'000, "2023-11-14T22:13:20.001500+00:00"},
                 {1, "2023-11-14T22:13:20.000000001+00:00"}};
    for (const auto& c : cases)
        EXPECT_EQ(health_report_body({}, core::Instant{kNow.seconds, c.nanos})["reported_at"], c.text);
}

TEST(HealthReportBody, Adapters) {
    secrets::register_secret_value("pl4nt-pa55");
    std::vector<AdapterStatus> adapters{
        {"plc", "modbus", true, "2023-11-14T22:11:49.500Z", "login failed for pl4nt-pa55 at plc", 7},
        {"skewed", "opcua", false, "2023-11-14T22:14:00Z", std::nullopt, 0},
        {"odd", "http", false, "yesterday", std::nullopt, 0},
        {"never", "mqtt", false, std::nullopt, std::nullopt, 0},
    };
    const auto body = health_report_body({"edge", false, adapters, std::nullopt}, kNow);
    secrets::unregister_secret_value("pl4nt-pa55");
    ASSERT_EQ(body["adapters"].size(), 4u);
    EXPECT_EQ(body["adapters"][0], json::parse(R"({"connected":true,"data_points":7,"id":"plc",
        "last_error":"login failed for *** at plc","last_read":"2023-11-14T22:11:49.500Z","staleness_secs":90,
        "type":"modbus"})"));
    // A read in the future is not stale; a text that is no time has no staleness.
    EXPECT_EQ(body["adapters"][1]["staleness_secs"], 0);
    EXPECT_EQ(body["adapters"][2]["staleness_secs"], nullptr);
    EXPECT_EQ(body["adapters"][2]["last_read"], "yesterday");
    EXPECT_EQ(body["adapters"][3]["staleness_secs"], nullptr);
    EXPECT_EQ(body["adapters"][3]["last_error"], nullptr);
}

TEST(HealthReportBody, PushQueue) {
    struct Case {
        PushQueueSnapshot snapshot;
        json want;
    } cases[] = {
        {{3, 1.5}, {{"depth", 3}, {"enabled", true}, {"oldest_age_secs", 1.5}}},
        {{0, std::nullopt}, {{"depth", 0}, {"enabled", true}, {"oldest_age_secs", nullptr}}},
        {{1, std::numeric_limits<double>::infinity()}, {{"depth", 1}, {"enabled", true}, {"oldest_age_secs", nullptr}}},
    };
    for (const auto& c : cases) EXPECT_EQ(health_report_body({"e", true, {}, c.snapshot}, kNow)["push_queue"], c.want);
}

// The counters and the offset are process-wide: one test walks them in order.
TEST(HealthReportBody, DataQualityAndClockOffset) {
    auto& counters = core::health_counters();
    ASSERT_EQ(counters.get(core::HealthCounter::records_total), 0u);
    auto body = health_report_body({}, kNow);
    EXPECT_EQ(body["data_quality"], json({{"bad_quality_pct", 0.0}, {"completeness_pct", 100.0}}));
    EXPECT_EQ(body["clock_offset_secs"], nullptr);

    counters.add(core::HealthCounter::records_total, 90);
    counters.add(core::HealthCounter::poll_errors_total, 10);
    counters.add(core::HealthCounter::bad_quality_total, 9);
    set_clock_offset_secs(-2.25);
    body = health_report_body({}, kNow);
    EXPECT_EQ(body["data_quality"], json({{"bad_quality_pct", 10.0}, {"completeness_pct", 90.0}}));
    EXPECT_EQ(body["counters"]["records_total"], 90);
    EXPECT_EQ(body["clock_offset_secs"], -2.25);
    set_clock_offset_secs(std::numeric_limits<double>::quiet_NaN());
    EXPECT_EQ(health_report_body({}, kNow)["clock_offset_secs"], nullptr);
}

}  // namespace
}  // namespace kelm::insight
