/*
 * Turns alerts into the text sent by the webhook, Telegram, e-mail, Teams and WhatsApp channels.
 * The webhook body lists a batch alert by alert, while the other builders take one alert, which
 * combined_alert can fold from a batch. The functions share no state and do no I/O. JSON bodies
 * are assembled as nlohmann values, whose objects sort their keys, so the order in which members
 * are written here does not reach the output. WhatsApp parameters take the longest path:
 * placeholders are filled, then white space is collapsed, then the length is cut.
 */
#include "insight/alert_bodies.hpp"

#include <cmath>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/char_cut.hpp"
#include "core/json_writer.hpp"
#include "core/text.hpp"
#include "insight/alert_record.hpp"

namespace kelm::insight {
namespace {

using nlohmann::json;

bool is_critical(const core::Alert& alert) {
    return alert.severity == "critical";
}

// One code point of `text` at `at` (advanced past it); a byte that starts
// no valid sequence counts as itself.
char32_t next_code_point(std::string_view text, std::size_t& at) {
    const auto lead = static_cast<unsigned char>(text[at]);
    const std::size_t length = lead < 0x80 ? 1 : lead >= 0xf0 ? 4 : lead >= 0xe0 ? 3 : lead >= 0xc0 ? 2 : 1;
    // A sequence cut off by the end of the text is taken one byte at a time, so the reads below
    // stay inside `text`. `at` moves by at least one on either path, which is what ends the
    // caller's loop.
    if (length == 1 || at + length > text.size()) {
        ++at;
        return lead;
    }
    // The shift leaves just the payload bits of the lead byte: 0x1f, 0x0f or 0x07 for lengths 2, 3
    // and 4. For the bytes C2 A0 this gives 0x02, and the loop makes it (0x02 << 6) | 0x20 = 0xa0,
    // the no-break space.
    char32_t cp = lead & (0x7f >> length);
    for (std::size_t i = 1; i < length; ++i) cp = (cp << 6) | (static_cast<unsigned char>(text[at + i]) & 0x3f);
    at += length;
    return cp;
}

bool unicode_space(char32_t c) {
    return (c >= 0x09 && c <= 0x0d) || c == 0x20 || c == 0x85 || c == 0xa0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200a) || c == 0x2028 || c == 0x2029 || c == 0x202f || c == 0x205f || c == 0x3000;
}

// The pieces between runs of white space, joined by single spaces.
std::string collapse_spaces(std::string_view text) {
    std::string out;
    std::size_t at = 0;
    bool gap = false;
    while (at < text.size()) {
        const std::size_t start = at;
        if (unicode_space(next_code_point(text, at))) {
            gap = true;
            continue;
        }
        // The space is written when the next piece starts, not when the gap is seen, so trailing
        // white space adds nothing, and the empty check drops leading white space. "  a \n b "
        // becomes "a b".
        if (gap && !out.empty()) out += ' ';
        gap = false;
        // The original bytes are copied rather than the decoded code point, so nothing has to be
        // encoded again.
        out.append(text.substr(start, at - start));
    }
    return out;
}

// The first entry wins when a key occurs more than once.
std::string detail_or_dash(const core::Alert& alert, std::string_view key) {
    for (const auto& [k, v] : alert.details)
        if (k == key) return v;
    return "-";
}

// nullopt means that the name is unknown and the caller keeps the braces. A known name gives a
// value even when the alert lacks it: "-" for a missing detail, the message for a missing error.
std::optional<std::string> placeholder(std::string_view name, const core::Alert& alert) {
    if (name == "title") return alert.title;
    if (name == "detail") return alert.message;
    if (name == "error") return alert.error.value_or(alert.message);
    if (name == "severity") return alert.severity;
    if (name == "time") return core::format_rfc3339_seconds(alert.time);
    if (name == "flow" || name == "node" || name == "count" || name == "invocation_id")
        return detail_or_dash(alert, name);
    return std::nullopt;
}

}  // namespace

core::Alert combined_alert(const std::vector<core::Alert>& alerts) {
    // A single alert keeps its own kind, severity and details instead of being wrapped in a
    // digest.
    if (alerts.size() == 1) return alerts.front();
    bool critical = false;
    std::string message;
    for (const auto& alert : alerts) {
        critical = critical || is_critical(alert);
        // The line break goes before each line but the first, so the message does not end in one.
        if (!message.empty()) message += '\n';
        message += fmt::format("- {}: {}", alert.title, alert.message);
    }
    return core::Alert::make(critical ? "critical" : "warning", "digest", fmt::format("{} alerts", alerts.size()),
                             std::move(message));
}

// The view points at a string literal, so it stays valid after the call.
std::string_view severity_emoji(std::string_view severity) {
    return severity == "critical" ? "\U0001F534" : "\U0001F7E0";
}

std::string webhook_body(const std::vector<core::Alert>& alerts) {
    json list = json::array();
    for (const auto& alert : alerts) {
        // "sink" and "value" are present in each entry, as null when there is nothing to give,
        // while "error" and "details" are left out. JSON has no NaN or infinity, hence the finite
        // check on the value.
        json one{{"severity", alert.severity},
                 {"kind", alert.kind},
                 {"sink", alert.sink ? json(*alert.sink) : json(nullptr)},
                 {"message", alert.message},
                 {"value", std::isfinite(alert.value) ? json(alert.value) : json(nullptr)},
                 {"title", alert.title},
                 {"time", core::format_rfc3339_seconds(alert.time)}};
        if (alert.error) one["error"] = *alert.error;
        if (!alert.details.empty()) {
            json details = json::object();
            // Details become an object, so the alert's own order gives way to key order, and a
            // repeated key keeps its last value.
            for (const auto& [k, v] : alert.details) details[k] = v;
            one["details"] = std::move(details);
        }
        list.push_back(std::move(one));
    }
    return core::to_json_text(json{{"service", "kelm-loom"}, {"alerts", std::move(list)}});
}

// The cut comes before the encoding: the limit then counts characters of the message, the emoji
// included, and cannot split a percent escape.
std::string telegram_form(std::string_view chat_id, const core::Alert& alert) {
    const std::string text = fmt::format("{} {}", severity_emoji(alert.severity), alert.to_text());
    return fmt::format("chat_id={}&text={}", core::percent_encode(chat_id),
                       core::percent_encode(core::truncate_chars(text, 4000)));
}

// The title is put on one line because a line break has no place in a subject; the severity is
// upper-cased for display alone.
std::string alert_subject(const telemetry::EmailAlertConfig& email, const core::Alert& alert) {
    return fmt::format("{} {}: {}", email.subject_prefix.value_or("[kelm-loom]"), core::ascii_upper(alert.severity),
                       to_single_line(alert.title));
}

std::string teams_body(telemetry::TeamsFormat format, const core::Alert& alert) {
    const std::string_view emoji = severity_emoji(alert.severity);
    if (format == telemetry::TeamsFormat::text) {
        std::string text = fmt::format("{} **{}**\n\n{}", emoji, alert.title, alert.message);
        for (const auto& [k, v] : alert.details) text += fmt::format("\n\n**{}:** {}", k, v);
        return core::to_json_text(json{{"text", std::move(text)}});
    }
    json facts = json::array();
    // Details keep the alert's order and the time comes last, so the card has at least one fact.
    // The text form above carries no time.
    for (const auto& [k, v] : alert.details) facts.push_back({{"title", k}, {"value", v}});
    facts.push_back({{"title", "time"}, {"value", core::format_rfc3339_seconds(alert.time)}});
    // In nlohmann's brace syntax a list of pairs that start with a string becomes an object. The
    // explicit json::array calls keep "body" and "attachments" arrays whatever their elements look
    // like.
    json card{{"$schema", kAdaptiveCardSchema},
              {"type", "AdaptiveCard"},
              {"version", "1.4"},
              {"msteams", {{"width", "Full"}}},
              {"body", json::array({json{{"type", "TextBlock"},
                                         {"text", fmt::format("{} {}", emoji, alert.title)},
                                         {"weight", "Bolder"},
                                         {"size", "Medium"},
                                         {"color", is_critical(alert) ? "Attention" : "Warning"},
                                         {"wrap", true}},
                                    json{{"type", "TextBlock"}, {"text", alert.message}, {"wrap", true}},
                                    json{{"type", "FactSet"}, {"facts", std::move(facts)}}})}};
    json attachment{{"contentType", "application/vnd.microsoft.card.adaptive"},
                    {"contentUrl", nullptr},
                    {"content", std::move(card)}};
    return core::to_json_text(json{{"type", "message"}, {"attachments", json::array({std::move(attachment)})}});
}

std::string render_whatsapp_param(std::string_view param, const core::Alert& alert) {
    std::string filled;
    std::size_t at = 0;
    while (at < param.size()) {
        const auto open = param.find('{', at);
        if (open == std::string_view::npos) {
            filled.append(param.substr(at));
            break;
        }
        filled.append(param.substr(at, open - at));
        // The name runs to the next closing brace, even across another opening one. In "{title
        // {title}" the first name read is "title {title", which is unknown, so one brace is copied
        // and the scan then finds the inner {title}.
        const auto close = param.find('}', open + 1);
        const auto value = close == std::string_view::npos
                               ? std::nullopt
                               : placeholder(param.substr(open + 1, close - open - 1), alert);
        if (value) {
            // The value goes to the output and the scan moves on in `param`, so braces inside an
            // alert's title or message are not expanded in turn.
            filled += *value;
            at = close + 1;
        } else {
            // Kept as written; the scan goes on after the brace.
            filled += '{';
            at = open + 1;
        }
    }
    // Collapsing has to follow the filling, since the line breaks mostly come from the alert's
    // values.
    std::string out = collapse_spaces(filled);
    if (out.empty()) return "-";
    // The byte sizes differ just when something was cut, that is, above 1024 characters. Then 1023
    // characters and the ellipsis make 1024 again.
    if (core::truncate_chars(out, 1024).size() < out.size()) return core::first_chars_or_ellipsis(out, 1023);
    return out;
}

std::string whatsapp_url(const telemetry::WhatsAppAlertConfig& settings, std::string_view default_base) {
    // A configured base replaces the default one; an unset version falls back to the one named
    // below.
    std::string_view base = settings.base_url ? std::string_view(*settings.base_url) : default_base;
    while (base.ends_with('/')) base.remove_suffix(1);
    return fmt::format("{}/{}/{}/messages", base, settings.api_version.value_or("v21.0"), settings.phone_number_id);
}

std::string whatsapp_body(const telemetry::WhatsAppAlertConfig& settings, std::string_view recipient,
                          const std::vector<std::string>& params) {
    while (recipient.starts_with('+')) recipient.remove_prefix(1);
    // The parameters keep the order of `params`, and the texts are used as given, so the caller
    // renders them first.
    json parameters = json::array();
    for (const auto& p : params) parameters.push_back({{"type", "text"}, {"text", p}});
    json message{{"messaging_product", "whatsapp"},
                 {"to", std::string(recipient)},
                 {"type", "template"},
                 {"template",
                  {{"name", settings.template_name},
                   {"language", {{"code", settings.language.value_or("en_US")}}},
                   {"components", json::array({json{{"type", "body"}, {"parameters", std::move(parameters)}}})}}}};
    return core::to_json_text(message);
}

}  // namespace kelm::insight
