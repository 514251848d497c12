/*
 * Passes one alert, as a list of one, to the shared registry's blocking delivery.
 */
#include "finance/digest/digest_channels.hpp"

#include "alerts/alert_dispatch.hpp"

namespace kelm::finance {

std::vector<insight::ChannelResult> send_digest_alert(const core::Alert& alert) {
    return alerts::deliver_alerts_blocking(alerts::alerts_registry(), {alert});
}

}  // namespace kelm::finance
