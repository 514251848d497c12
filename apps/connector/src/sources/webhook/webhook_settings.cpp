// The webhook settings reader, compiled once here, and the checks a hook's
// settings must pass before the flow that holds them is compiled.
#include "sources/webhook/webhook_settings.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "core/ip_block.hpp"
#include "core/text.hpp"
#include "secrets/secret_ref.hpp"
#include "sources/webhook/webhook_rules.hpp"

namespace kelm::core {

// The one instantiation behind the `extern template` in the header. Files that include the header
// do not instantiate the reader themselves, so without this line their calls would fail to link.
template Result<sources::webhook::WebhookSpec> read_value<sources::webhook::WebhookSpec>(ValueSource&, NullPolicy);

}  // namespace kelm::core

namespace kelm::sources::webhook {
namespace {

bool is_env_name_char(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

// Visitor with one overload per scheme: a scheme added to SignatureSpec without an overload here
// stops std::visit from compiling. Each overload returns its first failure, so the order of its
// lines is the order of the messages.
struct SchemeRules {
    Result<void> operator()(const HmacSha256Signature& s) const {
        if (auto r = check_header_setting("signature.header", s.header); !r) return r;
        if (auto r = check_header_setting("signature.timestamp_header", s.timestamp_header); !r) return r;
        if (s.prefix && s.prefix->empty()) return fail("`signature.prefix` is empty: remove it");
        // Comes before the range check, so a tolerance of 0 without a timestamp header is told
        // about the missing header, not about the 0.
        if (s.tolerance_secs && !s.timestamp_header)
            return fail("`signature.tolerance_secs` needs `signature.timestamp_header`");
        return check_tolerance(s.tolerance_secs);
    }
    Result<void> operator()(const DokuSignature& s) const {
        if (auto r = check_tolerance(s.tolerance_secs); !r) return r;
        if (core::is_blank(s.client_id)) return fail("`signature.client_id` is required for the doku scheme");
        // An empty target fails here too, as it does not start with '/'.
        if (s.request_target && !s.request_target->starts_with("/"))
            return fail("`signature.request_target` must be a path starting with '/'");
        return {};
    }
    Result<void> operator()(const GlobaltixSignature& s) const {
        if (auto r = check_tolerance(s.tolerance_secs); !r) return r;
        if (auto r = check_body_path("signature_field", s.signature_field); !r) return r;
        if (auto r = check_body_path("event_field", s.event_field); !r) return r;
        if (auto r = check_body_path("timestamp_field", s.timestamp_field); !r) return r;
        return check_utc_offset(s.timestamp_utc_offset_minutes);
    }
};

}  // namespace

// Covers shape and types alone: a `wait_ms` of 120001 reads without error and is refused later by
// check().
Result<WebhookSpec> WebhookSpec::deserialize(const nlohmann::json& value) {
    auto spec = core::read_json_value<WebhookSpec>(value);
    if (!spec) return fail(spec.error().with_path());
    return spec;
}

Result<void> WebhookSpec::check() const {
    if (auto r = check_wait_ms(wait_ms); !r) return r;
    if (auto r = check_max_body_bytes(max_body_bytes); !r) return r;
    if (auto r = check_capture_header_count(capture_headers.size()); !r) return r;
    // Both counts are tested before any entry is parsed, so an oversized list is refused whatever
    // it holds.
    if (auto r = check_allow_ips_count(allow_ips.size()); !r) return r;
    for (const auto& entry : allow_ips)
        if (!core::IpBlock::parse(entry)) return fail(bad_allow_ips_entry(entry));
    // Tested before the header names, so a missing `allow_ips` is reported ahead of a malformed
    // name.
    if (client_ip_header && allow_ips.empty()) return fail(client_ip_header_needs_allow_ips());
    for (const auto& name : capture_headers)
        if (auto r = check_header_setting("capture_headers", name); !r) return r;
    if (auto r = check_header_setting("client_ip_header", client_ip_header); !r) return r;
    if (auto r = std::visit(SchemeRules{}, signature); !r) return r;
    if (!secret_setting_ref(signature_secret(signature))) return fail(secret_form_error());
    return {};
}

std::optional<std::string_view> secret_setting_ref(std::string_view secret) {
    // At least three characters, the length of "${}", keeps `size() - 3` below from wrapping
    // round. The returned view owns no text, so `secret` must outlive it.
    if (secret.size() < 3 || !secret.starts_with("${") || !secret.ends_with("}")) return std::nullopt;
    // "${ gt_secret }" has 14 characters: the 11 from offset 2 are " gt_secret ", trimmed to
    // "gt_secret". For "${A}${B}" the inside is "A}${B", which the name test below refuses.
    const std::string_view ref = core::trim_unicode(secret.substr(2, secret.size() - 3));
    if (secrets::SecretRef::parse(ref)) return ref;
    // all_of is true for an empty range, so the emptiness test is what keeps "${}" from passing as
    // a name.
    if (!ref.empty() && std::all_of(ref.begin(), ref.end(), is_env_name_char)) return ref;
    return std::nullopt;
}

std::vector<std::string> WebhookSpec::captured_headers() const {
    std::vector<std::string> out;
    for (const auto& name : capture_headers) out.push_back(core::ascii_lower(core::trim_unicode(name)));
    if (std::holds_alternative<DokuSignature>(signature)) {
        out.emplace_back("client-id");
        out.emplace_back("request-id");
        out.emplace_back("request-timestamp");
    }
    // unique drops only neighbouring repeats, so the sort has to come first. Lower-casing came
    // earlier still, which lets a configured "Client-Id" merge with the doku scheme's own
    // "client-id".
    std::sort(out.begin(), out.end());
    out.erase(std::unique(out.begin(), out.end()), out.end());
    return out;
}

}  // namespace kelm::sources::webhook
