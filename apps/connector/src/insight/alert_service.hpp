// The alert service behind `core::emit_alert`: the alert configuration,
// set once at start-up, and the sink that delivers each raised alert to the
// configured channels as a task of the service's runtime, its HTTP and SMTP
// work on the pool for blocking work. Producers never wait for a channel.
#pragma once

#include <memory>
#include <string_view>
#include <vector>

#include <boost/asio/any_io_executor.hpp>

#include "core/alert.hpp"
#include "insight/alert_delivery.hpp"
#include "telemetry/telemetry_settings.hpp"

namespace kelm::insight {

// "webhook" (when `webhook_url` is set), "telegram", "email", "teams",
// "whatsapp", each when configured, in that order.
std::vector<std::string_view> configured_channels(const telemetry::AlertConfig& config);

// Fills the process-wide slot on the first call; later calls change
// nothing and return false.
bool set_alert_config(telemetry::AlertConfig config);
// None until start-up has set it.
const telemetry::AlertConfig* alert_config();

class AlertDeliverySink final : public core::AlertSink {
public:
    AlertDeliverySink(telemetry::AlertConfig config, boost::asio::any_io_executor runtime,
                      boost::asio::any_io_executor blocking, AlertHosts hosts = {});
    // Starts one delivery task and returns; a failed channel is logged
    // "alert delivery failed on {channel}: {detail}".
    void take(core::Alert alert) override;

private:
    std::shared_ptr<const telemetry::AlertConfig> config_;
    boost::asio::any_io_executor runtime_;
    boost::asio::any_io_executor blocking_;
    std::shared_ptr<const AlertHosts> hosts_;
};

}  // namespace kelm::insight
