/*
 * Turns a source node into the route the hook receiver works from, or into the text of the first
 * rule the node breaks. The `webhook` setting is read into a spec and its secret reference
 * resolved; then the signature scheme's rules, the limits, the header names and the allowed
 * networks are judged in a fixed order, which decides the message when several things are wrong.
 * Some checks rewrite header names inside the spec, so it moves into the route only after the last
 * of them.
 */
#include "sources/webhook/webhook_check.hpp"

#include <limits>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/text.hpp"
#include "flow/model/id_rule.hpp"
#include "sources/webhook/webhook_rules.hpp"

namespace kelm::sources::webhook {
namespace {

// The `{name}` of `webhook:{name}`.
std::optional<std::string_view> webhook_name(std::string_view match) {
    const std::size_t colon = match.find(':');
    // The first colon splits, so `webhook:a:b` gives the name `a:b`, which is left to the name
    // rule to refuse. The word before it is compared case by case: `Webhook:orders` is no webhook.
    if (colon == std::string_view::npos || match.substr(0, colon) != "webhook") return std::nullopt;
    const std::string_view name = match.substr(colon + 1);
    // The name rule runs first: front() needs at least one character, so this relies on
    // is_plain_name refusing an empty name.
    if (!pipeline::model::is_plain_name(name) || name.front() == '.') return std::nullopt;
    return name;
}

// The order differs from the settings check: a missing timestamp header is
// named before an empty prefix, and the tolerance floor comes last. Header
// names are kept trimmed and in lower case, the form the receiver uses.
struct SourceSchemeRules {
    // Takes the signature by mutable reference because the header names are normalised in place;
    // the other two schemes are only read.
    Result<void> operator()(HmacSha256Signature& s) const {
        if (auto r = normalise_header_setting("signature.header", s.header); !r) return r;
        if (s.timestamp_header) {
            if (auto r = normalise_header_setting("signature.timestamp_header", s.timestamp_header); !r) return r;
        } else if (s.tolerance_secs) {
            return fail("`signature.tolerance_secs` needs `signature.timestamp_header`");
        }
        if (s.prefix && s.prefix->empty()) return fail("`signature.prefix` is empty: remove it");
        return check_tolerance(s.tolerance_secs);
    }
    Result<void> operator()(const DokuSignature& s) const {
        if (core::is_blank(s.client_id)) return fail("`signature.client_id` is required for the doku scheme");
        if (s.request_target && !s.request_target->starts_with('/'))
            return fail("`signature.request_target` must be a path starting with '/'");
        return check_tolerance(s.tolerance_secs);
    }
    Result<void> operator()(const GlobaltixSignature& s) const {
        if (auto r = check_body_path("signature_field", s.signature_field); !r) return r;
        if (auto r = check_body_path("event_field", s.event_field); !r) return r;
        if (auto r = check_body_path("timestamp_field", s.timestamp_field); !r) return r;
        if (auto r = check_utc_offset(s.timestamp_utc_offset_minutes); !r) return r;
        return check_tolerance(s.tolerance_secs);
    }
};

// An unsigned decimal prefix length: an optional '+', then digits.
std::optional<unsigned> prefix_length(std::string_view text) {
    if (text.starts_with('+')) text.remove_prefix(1);
    if (text.empty()) return std::nullopt;
    unsigned value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        value = value * 10 + static_cast<unsigned>(c - '0');
        // Testing after each digit keeps the value at 255 or less between rounds, so it peaks at
        // 2559 and cannot wrap however long the text is. Leading zeros are harmless: `016` gives
        // 16.
        if (value > std::numeric_limits<std::uint8_t>::max()) return std::nullopt;
    }
    return value;
}

}  // namespace

std::string webhook_secret_error(std::string_view ref) {
    if (ref.starts_with("secret:")) {
        // The doubled braces print as single ones, so `secret:doku_key` appears as
        // `${secret:doku_key}`, the way it is written in the flow.
        return fmt::format(
            "secret reference ${{{}}} (the webhook secret) could not be resolved or is empty (`kelm-loom secret "
            "list`, or the `secrets.vault` settings)",
            ref);
    }
    return fmt::format("environment variable {} (the webhook secret) is not set or empty", ref);
}

std::optional<IpNetwork> parse_ip_network(std::string_view entry) {
    const std::size_t slash = entry.find('/');
    // Without a slash the count is npos and substr takes the whole entry.
    const std::string_view address_text = core::trim_unicode(entry.substr(0, slash));
    // Brackets belong to URLs, not to the standard address forms.
    if (address_text.starts_with('[')) return std::nullopt;
    const auto address = core::IpAddress::parse(address_text);
    if (!address) return std::nullopt;
    // A bare address must match in full: 32 bits for IPv4, 128 for IPv6.
    IpNetwork network{.address = *address, .prefix = static_cast<std::uint8_t>(address->bit_count())};
    if (slash != std::string_view::npos) {
        const auto prefix = prefix_length(core::trim_unicode(entry.substr(slash + 1)));
        if (!prefix || *prefix > static_cast<unsigned>(address->bit_count())) return std::nullopt;
        network.prefix = static_cast<std::uint8_t>(*prefix);
    }
    return network;
}

Result<WebhookRoute> check_webhook_source(const pipeline::model::FlowNode& node, std::string_view match,
                                          const secrets::RefResolver& resolve_ref) {
    const auto name = webhook_name(match);
    if (!name) {
        return fail(fmt::format(
            "a webhook source needs `match` `webhook:{{name}}` (name: letters, digits, '-', '_', '.'; got '{}')",
            match));
    }

    const auto setting = node.extra.find("webhook");
    // An absent setting reaches the reader as JSON null, so the reader's own error covers that
    // case too.
    auto spec = WebhookSpec::deserialize(setting != node.extra.end() ? setting->second : nlohmann::json());
    if (!spec) return fail(fmt::format("invalid `webhook`: {}", spec.error().message));

    const auto ref = secret_setting_ref(signature_secret(spec->signature));
    // The form error takes no argument, so a secret typed straight into the flow is not echoed
    // back.
    if (!ref) return fail(secret_form_error());
    std::optional<std::string> secret = resolve_ref ? resolve_ref(*ref) : std::nullopt;
    if (!secret || secret->empty()) return fail(webhook_secret_error(*ref));

    if (auto r = std::visit(SourceSchemeRules{}, spec->signature); !r) return fail(std::move(r.error()));
    if (auto r = check_wait_ms(spec->wait_ms); !r) return fail(std::move(r.error()));
    if (auto r = check_max_body_bytes(spec->max_body_bytes); !r) return fail(std::move(r.error()));

    if (auto r = check_capture_header_count(spec->capture_headers.size()); !r) return fail(std::move(r.error()));
    for (const auto& header : spec->capture_headers)
        if (auto r = check_header_setting("capture_headers", header); !r) return fail(std::move(r.error()));

    std::vector<IpNetwork> networks;
    networks.reserve(spec->allow_ips.size());
    for (const auto& entry : spec->allow_ips) {
        const auto network = parse_ip_network(entry);
        if (!network) return fail(bad_allow_ips_entry(entry));
        networks.push_back(*network);
    }
    // Counted after parsing, so a malformed entry in a list that is too long is reported before
    // the length. Capture headers are counted first instead.
    if (auto r = check_allow_ips_count(networks.size()); !r) return fail(std::move(r.error()));

    if (spec->client_ip_header) {
        if (auto r = normalise_header_setting("client_ip_header", spec->client_ip_header); !r)
            return fail(std::move(r.error()));
        if (networks.empty()) return fail(client_ip_header_needs_allow_ips());
    }

    // Members are initialised in this order, so both limits are read before the spec is moved
    // away. `name` is copied because it is a view into `match`, which the route may outlive.
    WebhookRoute route{.wait_ms = spec->wait_ms,
                       .max_body_bytes = spec->max_body_bytes,
                       .spec = std::move(*spec),
                       .name = std::string(*name),
                       .source_id = node.id,
                       .secret = std::move(*secret),
                       .capture_headers = {},
                       .allowed_networks = std::move(networks)};
    // Read from the route's spec, since the local one has been moved from.
    route.capture_headers = route.spec.captured_headers();
    return route;
}

}  // namespace kelm::sources::webhook
