// The request bodies of the alert channels, built from alerts alone so that
// each channel's exact bytes can be checked without sending anything.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "core/alert.hpp"
#include "telemetry/telemetry_settings.hpp"

namespace kelm::insight {

inline constexpr std::string_view kAdaptiveCardSchema = "http://adaptivecards.io/schemas/adaptive-card.json";

// One alert as itself; several as a digest "{n} alerts" with one
// "- {title}: {message}" line each, critical when any member is.
// `alerts` is not empty.
core::Alert combined_alert(const std::vector<core::Alert>& alerts);

// U+1F534 for "critical" exactly, U+1F7E0 for anything else.
std::string_view severity_emoji(std::string_view severity);

// {"alerts": [...], "service": "kelm-loom"}, every object in byte order.
std::string webhook_body(const std::vector<core::Alert>& alerts);

// The form "chat_id=...&text=..." with the emoji and the alert text, cut to
// 4000 characters.
std::string telegram_form(std::string_view chat_id, const core::Alert& alert);

// "{prefix} {SEVERITY}: {title on one line}".
std::string alert_subject(const telemetry::EmailAlertConfig& email, const core::Alert& alert);

// The Teams message: an Adaptive Card, or the Markdown text form.
std::string teams_body(telemetry::TeamsFormat format, const core::Alert& alert);

// One template parameter with its placeholders filled, on one line, "-"
// when empty, at most 1024 characters.
std::string render_whatsapp_param(std::string_view param, const core::Alert& alert);

// "{base}/{version}/{phone number id}/messages", the base without trailing "/".
std::string whatsapp_url(const telemetry::WhatsAppAlertConfig& settings, std::string_view default_base);

// The template message to one recipient ("+" stripped from its front).
std::string whatsapp_body(const telemetry::WhatsAppAlertConfig& settings, std::string_view recipient,
                          const std::vector<std::string>& params);

}  // namespace kelm::insight
