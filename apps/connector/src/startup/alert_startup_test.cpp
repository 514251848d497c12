#include "startup/alert_startup.hpp"

#include <gtest/gtest.h>

#include "api/routes/health.hpp"
#include "api/routes/routes_test_support.hpp"
#include "secrets/secret_registry.hpp"

namespace kelm::startup {
namespace {

using nlohmann::json;

// The route's inputs from a source whose report builder is start-up's.
struct ReportingHealth : api::testing::FakeHealth {
    std::optional<json> health_report(const api::HealthReportInputs& in) const override {
        return health_report_document(in);
    }
};

TEST(HealthReportRoute, AnswersWithTheReportOfTheSourcesInputs) {
    ReportingHealth source;
    source.name_ = "edge-3";
    source.running_ = false;
    source.adapters = {{"plc", "modbus", true, "2000-01-01T00:00:00Z", "connect to http://ops:hunter22@plc failed", 4},
                       {"future", "opcua", false, "2999-01-01T00:00:00Z", std::nullopt, 0},
                       {"odd", "http", false, "not a time", std::nullopt, 0}};
    secrets::register_secret_value("hunter22");
    const auto reply = api::routes::HealthApi::report(source);
    secrets::unregister_secret_value("hunter22");
    ASSERT_EQ(reply.status, 200);
    const json& body = reply.body;
    EXPECT_EQ(body["connector"], "edge-3");
    EXPECT_EQ(body["running"], false);
    EXPECT_EQ(body["version"], "2.2.0");
    EXPECT_TRUE(body["reported_at"].get<std::string>().ends_with("+00:00"));
    EXPECT_EQ(body["push_queue"], json({{"enabled", false}}));
    EXPECT_EQ(body["adapters"][0]["last_error"], "connect to http://ops:***@plc failed");
    EXPECT_GT(body["adapters"][0]["staleness_secs"], 0);
    EXPECT_EQ(body["adapters"][1]["staleness_secs"], 0);
    EXPECT_EQ(body["adapters"][2]["staleness_secs"], nullptr);
    EXPECT_EQ(body["adapters"][2]["last_read"], "not a time");
    EXPECT_TRUE(body["clock_offset_secs"].is_null());

    source.backlog = api::PushBacklog{12, std::nullopt};
    EXPECT_EQ(api::routes::HealthApi::report(source).body["push_queue"],
              json({{"depth", 12}, {"enabled", true}, {"oldest_age_secs", nullptr}}));
}

}  // namespace
}  // namespace kelm::startup
