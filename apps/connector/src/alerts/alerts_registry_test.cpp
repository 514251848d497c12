#include "alerts/alerts_registry.hpp"

#include <gtest/gtest.h>

#include "alerts/alerts_test_support.hpp"
#include "core/log_capture_test_support.hpp"

namespace kelm::alerts {
namespace {

using test_support::TestRegistry;

// The fields are set in another order than the expected names, so the list must come from the
// fixed order and not from the order of configuration.
TEST(AlertsRegistry, ChannelsInDeliveryOrder) {
    telemetry::AlertConfig config;
    EXPECT_TRUE(configured_alert_channels(config).empty());
    config.whatsapp.emplace();
    config.email.emplace();
    config.webhook_url = "http://hook.example";
    EXPECT_EQ(configured_alert_channels(config), (std::vector<std::string_view>{"webhook", "email", "whatsapp"}));
    config.telegram.emplace();
    config.teams.emplace();
    EXPECT_EQ(configured_alert_channels(config),
              (std::vector<std::string_view>{"webhook", "telegram", "email", "teams", "whatsapp"}));
}

TEST(AlertsRegistry, TheAlerterIsInstalledOnce) {
    AlertsRegistry registry;
    EXPECT_EQ(registry.installed_alerter(), nullptr);
    telemetry::AlertConfig first;
    first.window_secs = 60;
    EXPECT_TRUE(registry.install_alerter(first));
    telemetry::AlertConfig second;
    second.window_secs = 90;
    // The refused call must leave the first settings in place: the window still reads 60, not 90.
    EXPECT_FALSE(registry.install_alerter(second));
    ASSERT_NE(registry.installed_alerter(), nullptr);
    EXPECT_EQ(registry.installed_alerter()->window_secs, 60u);
}

TEST(AlertsRegistry, TheDefaultAlerterStandsInOnlyWhileAlertsHaveSomewhereToGo) {
    const struct {
        bool siem, store, handle;
    } cases[] = {{false, false, false}, {true, false, true}, {false, true, true}};
    for (const auto& c : cases) {
        TestRegistry reg;
        *reg.siem_on = c.siem;
        *reg.store_open = c.store;
        const auto handle = reg->alerts_handle();
        ASSERT_EQ(handle != nullptr, c.handle) << c.siem << c.store;
        // The rows without a destination end here, as there is no handle to look into.
        if (!handle) continue;
        EXPECT_TRUE(handle->on_failure);
        EXPECT_EQ(handle->window_secs, 300u);
        EXPECT_TRUE(configured_alert_channels(*handle).empty());
        // Handing out the default must not count as an installation, so the installed slot stays
        // null.
        EXPECT_EQ(reg->installed_alerter(), nullptr);
    }
}

TEST(AlertsRegistry, WithoutARuntimeADispatchedAlertIsLoggedAndDropped) {
    // With false no dispatch_override is set, so dispatch_alert runs its own path and finds no
    // runtime.
    TestRegistry reg(false);
    core::test_support::LogCapture log("kelm_loom::alerts");
    reg->dispatch_alert(core::Alert::make("critical", "queue_full", "Queue full", "dropping"));
    EXPECT_EQ(log.lines(), std::vector<std::string>{"warning: alert not sent (no async runtime): Queue full"});
}

}  // namespace
}  // namespace kelm::alerts
