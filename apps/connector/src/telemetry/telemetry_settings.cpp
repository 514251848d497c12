// Checks of the alert settings (`telemetry.alerts`), run when the
// configuration loads so that a bad address or template fails the start
// rather than the first alert.
#include <fmt/format.h>

#include "core/text.hpp"
#include "net/url_check.hpp"
#include "telemetry/mailbox.hpp"
#include "telemetry/telemetry_settings.hpp"

namespace kelm::telemetry {

namespace {

// The error for an unknown placeholder lists the names in this order.
constexpr std::array<std::string_view, 9> alert_placeholders = {"title", "detail", "severity",      "flow", "node",
                                                                "error", "count",  "invocation_id", "time"};

// The name is the setting's key, put before each message so that the reader knows which URL to
// correct.
Result<void> check_http_url(std::string_view name, std::string_view value) {
    auto url = net::parse_absolute_url(value);
    if (!url) return fail(fmt::format("{}: invalid URL: {}", name, url.error().message));
    if (url->scheme != "http" && url->scheme != "https") return fail(fmt::format("{}: URL must be http(s)", name));
    return {};
}

// The name inside the first "{...}" that is not an alert placeholder.
std::optional<std::string_view> first_unknown_placeholder(std::string_view text) {
    // Scans from brace to brace: in "{title} {foo}" the first name is known, the search resumes at
    // 7, and foo is returned. An opening brace that is never closed counts as plain text. The
    // result is a view into the argument, so it must not outlive that text.
    std::size_t from = 0;
    for (;;) {
        const auto open = text.find('{', from);
        if (open == std::string_view::npos) return std::nullopt;
        const auto close = text.find('}', open + 1);
        if (close == std::string_view::npos) return std::nullopt;
        const auto name = text.substr(open + 1, close - open - 1);
        // The match is exact. "{}" yields an empty name, which is still reported, and "{{title}}"
        // yields "{title", since the name starts right after the first brace.
        if (std::find(alert_placeholders.begin(), alert_placeholders.end(), name) == alert_placeholders.end()) {
            return name;
        }
        from = close + 1;
    }
}

// True for empty text as well, so callers test for emptiness or length themselves.
bool all_digits(std::string_view text) {
    return std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// One leading plus is optional and not counted; 6 to 15 digits must follow. "+6281234567890"
// passes with 13.
bool is_international_number(std::string_view number) {
    if (number.starts_with('+')) number.remove_prefix(1);
    return number.size() >= 6 && number.size() <= 15 && all_digits(number);
}

bool is_template_name(std::string_view name) {
    return !name.empty() && std::all_of(name.begin(), name.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_';
    });
}

Result<void> check_email(const EmailAlertConfig& email) {
    if (core::is_blank(email.smtp_host)) return fail("email.smtp_host is required");
    if (email.smtp_port == 0u) return fail("email.smtp_port must not be 0");
    // Unequal presence means that just one of the two is set; both or neither is accepted.
    if (email.username.has_value() != email.password.has_value()) {
        return fail("email.username and email.password go together");
    }
    if (auto from = parse_mailbox(email.from); !from) {
        return fail(fmt::format("email.from '{}': {}", email.from, from.error().message));
    }
    if (email.to.empty()) return fail("email.to needs at least one recipient");
    // Stops at the first bad recipient and quotes it, so a long list need not be searched by hand.
    for (const auto& to : email.to) {
        if (auto mailbox = parse_mailbox(to); !mailbox) {
            return fail(fmt::format("email.to '{}': {}", to, mailbox.error().message));
        }
    }
    return {};
}

Result<void> check_whatsapp(const WhatsAppAlertConfig& whatsapp) {
    if (whatsapp.phone_number_id.empty() || !all_digits(whatsapp.phone_number_id)) {
        return fail("whatsapp.phone_number_id must be the numeric phone number id");
    }
    if (whatsapp.access_token.empty()) return fail("whatsapp.access_token is required");
    // The empty list needs its own test, because all_of is true when there is nothing to check.
    if (whatsapp.to.empty() || !std::all_of(whatsapp.to.begin(), whatsapp.to.end(), [](const std::string& number) {
            return is_international_number(number);
        })) {
        return fail("whatsapp.to needs international numbers, digits only (e.g. 6281234567890)");
    }
    if (!is_template_name(whatsapp.template_name)) {
        return fail("whatsapp.template must be the approved template name (lowercase letters, digits, _)");
    }
    for (const auto& param : whatsapp.params) {
        if (auto unknown = first_unknown_placeholder(param)) {
            std::string allowed;
            for (auto name : alert_placeholders) {
                if (!allowed.empty()) allowed += ", ";
                // Doubled braces are how fmt prints a literal one, so the name title comes out as
                // "{title}". The list is built only once a placeholder has failed.
                allowed += fmt::format("{{{}}}", name);
            }
            return fail(fmt::format("whatsapp.params: unknown placeholder {{{}}} (use {})", *unknown, allowed));
        }
    }
    if (whatsapp.base_url) return check_http_url("whatsapp.base_url", *whatsapp.base_url);
    return {};
}

}  // namespace

// Reports the first problem only, in the order window, webhook, email, teams, whatsapp. A channel
// that is not configured is skipped, so settings without any channel pass if the window is long
// enough.
Result<void> AlertConfig::validate() const {
    if (window_secs < 10) return fail(fmt::format("window_secs must be at least {}", 10));
    if (webhook_url) {
        if (auto checked = check_http_url("webhook_url", *webhook_url); !checked) return checked;
    }
    if (email) {
        if (auto checked = check_email(*email); !checked) return checked;
    }
    if (teams) {
        if (auto checked = check_http_url("teams.webhook_url", teams->webhook_url); !checked) return checked;
    }
    if (whatsapp) return check_whatsapp(*whatsapp);
    return {};
}

}  // namespace kelm::telemetry
