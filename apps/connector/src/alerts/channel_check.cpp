#include "alerts/channel_check.hpp"

#include "insight/alert_delivery.hpp"

namespace kelm::alerts {

std::vector<insight::ChannelResult> send_test_alert(AlertsRegistry& registry) {
    const auto config = registry.installed_alerter();
    if (!config) return {{"no alert config (set telemetry.alerts)", "config", false}};
    if (configured_alert_channels(*config).empty()) return {{"no channels configured", "config", false}};
    auto alert = core::Alert::make("warning", "test", "Test alert from kelm-loom",
                                   "Test alert from kelm-loom: delivery is working.");
    alert.details = {{"flow", "test"}, {"node", "test"}, {"count", "1"}};
    const AlertRuntime* runtime = registry.runtime();
    // Delivery does not depend on a runtime: without one, default-constructed hosts are used.
    return insight::deliver_alert(*config, {std::move(alert)}, runtime != nullptr ? runtime->hosts : insight::AlertHosts{});
}

nlohmann::json test_alert_reply(const std::vector<insight::ChannelResult>& results) {
    nlohmann::json channels = nlohmann::json::array();
    nlohmann::json texts = nlohmann::json::array();
    // Starts true, so an empty result list replies ok; one failed channel turns it false for good.
    bool ok = true;
    for (const auto& r : results) {
        ok = ok && r.ok;
        channels.push_back({{"channel", r.channel}, {"detail", r.detail}, {"ok", r.ok}});
        texts.push_back(std::string(r.channel) + ": " + r.detail);
    }
    return {{"channels", std::move(channels)}, {"ok", ok}, {"results", std::move(texts)}};
}

}  // namespace kelm::alerts
