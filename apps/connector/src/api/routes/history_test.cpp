#include "api/routes/history.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "secrets/secrets_test_support.hpp"
#include "storage/telemetry_test_support.hpp"

namespace kelm::api::routes {
namespace {

using storage::testing::row_at;
using storage::testing::SideDb;
using secrets::testing::TempDir;

TEST(HistoryApiTest, DeviceListWithoutAStore) {
    auto devices = HistoryApi::devices(nullptr);
    EXPECT_EQ(devices.status, 200);
    EXPECT_EQ(devices.body, nlohmann::json::parse(R"({"error":"Storage not configured"})"));
}

TEST(HistoryApiTest, DeviceListIsDistinctAndAscending) {
    TempDir dir;
    const std::string path = (dir / "data.db").string();
    storage::TelemetryStore store = storage::TelemetryStore::open(path, nullptr).value();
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
