// Delivery of alerts to the configured channels, each tried once in the
// order webhook, Telegram, e-mail, Teams, WhatsApp. Every problem becomes a
// channel result; nothing is retried or remembered between calls. Blocking
// (HTTP and SMTP): callers run it on the pool for blocking work.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "core/alert.hpp"
#include "insight/alert_record.hpp"
#include "net/http_client.hpp"
#include "telemetry/telemetry_settings.hpp"

namespace kelm::insight {

// The public hosts of the chat services; tests point them at a stand-in.
struct AlertHosts {
    std::string telegram_api = "https://api.telegram.org";
    std::string whatsapp_api = "https://graph.facebook.com";
};

// One result per channel tried, in channel order; empty for no alerts.
std::vector<ChannelResult> deliver_alert(const telemetry::AlertConfig& config, const std::vector<core::Alert>& alerts,
                                         const AlertHosts& hosts = {});

// The most of a channel's answer that is read; a longer body counts as
// empty.
inline constexpr std::size_t kAlertAnswerMaxBytes = 64 * 1024;

// Sends one request with the shared alert client: "HTTP {status}" on 2xx,
// "HTTP {status} {first 200 characters of the body}" otherwise, the
// client's error text when no answer came. `secret` (a bot token in the
// address) never appears in the detail.
ChannelResult post_alert_request(std::string_view channel, const net::HttpRequest& request,
                                 std::string_view secret = {});

}  // namespace kelm::insight
