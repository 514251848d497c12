#include "finance/digest/digest_channels.hpp"

#include "core/module_logger.hpp"
#include "insight/alert_delivery.hpp"
#include "insight/alert_service.hpp"

namespace kelm::finance {

std::vector<insight::ChannelResult> send_digest_alert(const core::Alert& alert) {
    const telemetry::AlertConfig* config = insight::alert_config();
    if (config == nullptr) return {};
    auto results = insight::deliver_alert(*config, {alert});
    for (const auto& r : results)
        if (!r.ok)
            core::module_logger("kelm_loom::alerts")->warn("alert delivery failed on {}: {}", r.channel, r.detail);
    return results;
}

}  // namespace kelm::finance
