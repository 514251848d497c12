#include "api/routes/history.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "secrets/secrets_test_support.hpp"
#include "telemetry/telemetry_test_support.hpp"

namespace kelm::api::routes {
namespace {

using secrets::testing::TempDir;
using telemetry::testing::row_at;
using telemetry::testing::SideDb;

TEST(HistoryApiTest, DeviceListWithoutAStore) {
    auto devices = HistoryApi::devices(nullptr);
    EXPECT_EQ(devices.status, 200);
    EXPECT_EQ(devices.body, nlohmann::json::parse(R"({"error":"Storage not configured"})"));
}

TEST(HistoryApiTest, DeviceListIsDistinctAndAscending) {
    TempDir dir;
    const std::string path = (dir / "data.db").string();
    telemetry::TelemetryStore store = telemetry::TelemetryStore::open(path, nullptr).value();
    ASSERT_TRUE(store.insert_batch(
        std::vector{row_at("press-2", 1), row_at("lathe", 2), row_at("press-2", 3), row_at("Press-1", 4)}));
    auto reply = HistoryApi::devices(&store);
    EXPECT_EQ(reply.status, 200);
    EXPECT_EQ(reply.body, nlohmann::json::parse(R"({"devices":["Press-1","lathe","press-2"]})"));
    SideDb(path).exec("DROP TABLE telemetry");
    auto failed = HistoryApi::devices(&store);
    EXPECT_EQ(failed.status, 200);
    EXPECT_EQ(failed.body, nlohmann::json::parse(R"({"error":"no such table: telemetry"})"));
}

}  // namespace
}  // namespace kelm::api::routes
