/*
 * Checks that a status's connected flag and last error move together: an error drops the flag, a
 * connect clears the text.
 */
#include "bus/mqtt_status.hpp"

#include <gtest/gtest.h>

namespace kelm::bus {
namespace {

TEST(MqttStatus, ErrorThenConnectClearsTheError) {
    MqttStatus status;
    EXPECT_FALSE(status.connected);
    EXPECT_FALSE(status.stop_requested);
    EXPECT_EQ(mqtt_last_error(status), std::nullopt);

    // Connecting first shows that set_error itself lowers the flag, which already starts out
    // false.
    status.set_connected();
    status.set_error("connection refused");
    EXPECT_FALSE(status.connected);
    EXPECT_EQ(mqtt_last_error(status), "connection refused");
    status.set_error("timed out");
    EXPECT_EQ(mqtt_last_error(status), "timed out");

    status.set_connected();
    EXPECT_TRUE(status.connected);
    EXPECT_EQ(mqtt_last_error(status), std::nullopt);
}

}  // namespace
}  // namespace kelm::bus
