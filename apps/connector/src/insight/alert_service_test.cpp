/*
 * Checks the order of the channel list and the set-once rule of the alert configuration.
 */
#include "insight/alert_service.hpp"

#include <gtest/gtest.h>

namespace kelm::insight {
namespace {

TEST(AlertService, ChannelsInDeliveryOrder) {
    telemetry::AlertConfig config;
    EXPECT_TRUE(configured_channels(config).empty());
    // Filled in another order than the expected one, which shows that the function, not the
    // caller, fixes the order.
    config.whatsapp.emplace();
    config.email.emplace();
    config.webhook_url = "http://hook.example";
    EXPECT_EQ(configured_channels(config), (std::vector<std::string_view>{"webhook", "email", "whatsapp"}));
    config.telegram.emplace();
    config.teams.emplace();
    EXPECT_EQ(configured_channels(config),
              (std::vector<std::string_view>{"webhook", "telegram", "email", "teams", "whatsapp"}));
}

TEST(AlertService, TheConfigurationIsSetOnce) {
    // Relies on no earlier set_alert_config in this process, as the slot cannot be emptied again.
    EXPECT_EQ(alert_config(), nullptr);
    telemetry::AlertConfig first;
    first.window_secs = 60;
    EXPECT_TRUE(set_alert_config(first));
    telemetry::AlertConfig second;
    second.window_secs = 90;
    EXPECT_FALSE(set_alert_config(second));
    ASSERT_NE(alert_config(), nullptr);
    EXPECT_EQ(alert_config()->window_secs, 60u);
}

}  // namespace
}  // namespace kelm::insight
