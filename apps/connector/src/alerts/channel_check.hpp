// The test alert operators send to check the configured channels: straight
// to the channels of the installed Alerter, no rate limit, no alert log.
#pragma once

#include <vector>

#include <nlohmann/json.hpp>

#include "alerts/alerts_registry.hpp"
#include "insight/alert_record.hpp"

namespace kelm::alerts {

// Blocking (HTTP, SMTP). One "config" result, not ok, without an installed
// Alerter or without a channel in it.
std::vector<insight::ChannelResult> send_test_alert(AlertsRegistry& registry = alerts_registry());

// {channels: [{channel, detail, ok}], ok: every result ok, results:
// ["{channel}: {detail}"]}.
nlohmann::json test_alert_reply(const std::vector<insight::ChannelResult>& results);

}  // namespace kelm::alerts
