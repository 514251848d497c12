/*
 * Checks the device reply builders directly on hand-made statuses, with no router or connector
 * involved.
 */
#include "api/routes/devices.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace kelm::api::routes {
namespace {

using nlohmann::json;

// One connected adapter without an error and one disconnected adapter with an error and no read,
// so both the null and the filled form of the optional fields occur.
std::vector<sources::AdapterStatus> adapters() {
    return {{"modbus", "press-1", true, "2026-01-01T10:00:00Z", std::nullopt, 42},
            {"opcua", "kiln", false, std::nullopt, "read timed out after 30s", 0}};
}

TEST(DevicesApiTest, ListsEveryAdapterInOrder) {
    EXPECT_EQ(DevicesApi::list({}).body, json::parse(R"({"devices":[]})"));
    EXPECT_EQ(DevicesApi::list(adapters()).body, json::parse(R"({"devices":[
        {"id":"press-1","type":"modbus","connected":true,"status":"online","last_read":"2026-01-01T10:00:00Z",
         "data_points":42},
        {"id":"kiln","type":"opcua","connected":false,"status":"offline","last_read":null,"data_points":0}]})"));
}

TEST(DevicesApiTest, OneDeviceByExactName) {
    EXPECT_EQ(DevicesApi::get(adapters(), "kiln").body, json::parse(R"(
        {"id":"kiln","type":"opcua","connected":false,"status":"offline","last_read":null,
         "last_error":"read timed out after 30s","data_points":0})"));
    // The lookup neither folds case nor trims: "Kiln" and " kiln" miss the adapter "kiln" just as
    // an unknown name does, and the id is echoed unchanged in the message.
    for (const char* id : {"Kiln", " kiln", "nope"}) {
        const auto reply = DevicesApi::get(adapters(), id);
        EXPECT_EQ(reply.status, 200);
        EXPECT_EQ(reply.body, json({{"error", std::string("Device '") + id + "' not found"}}));
    }
}

}  // namespace
}  // namespace kelm::api::routes
