// The webhook settings reader, compiled once here, and the checks a hook's
// settings must pass before the flow that holds them is compiled.
#include "sources/webhook/webhook_settings.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "core/ip_block.hpp"
#include "core/text.hpp"
#include "pipeline/model/setting_checks.hpp"
#include "secrets/secret_ref.hpp"

namespace kelm::core {

template Result<sources::webhook::WebhookSpec> read_value<sources::webhook::WebhookSpec>(ValueSource&, NullPolicy);

}  // namespace kelm::core

namespace kelm::sources::webhook {
namespace {

constexpr std::uint64_t kMaxWaitMs = 120000;
constexpr std::uint64_t kMaxBodyBytes = 16777216;
constexpr std::size_t kMaxCaptureHeaders = 16;
constexpr std::size_t kMaxAllowIps = 64;
constexpr std::int32_t kMaxUtcOffsetMinutes = 840;

bool is_env_name_char(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

// "${NAME}" (letters, digits, '_') or "${secret:...}", nothing around it;
// blanks inside the braces are allowed.
bool is_single_secret_ref(std::string_view text) {
    if (text.size() < 3 || !text.starts_with("${") || !text.ends_with("}")) return false;
    const std::string_view inside = text.substr(2, text.size() - 3);
    if (inside.find('}') != std::string_view::npos) return false;
    const std::string_view name = core::trim_unicode(inside);
    if (name.starts_with("secret:")) return secrets::SecretRef::parse(name).has_value();
    return !name.empty() && std::all_of(name.begin(), name.end(), is_env_name_char);
}

Result<void> check_header(std::string_view setting, const std::optional<std::string>& value) {
    if (!value) return {};
    if (auto r = pipeline::model::check_header_name(setting, *value); !r) return fail(std::move(r.error()));
    return {};
}

Result<void> check_tolerance(const std::optional<std::uint64_t>& tolerance_secs) {
    if (tolerance_secs && *tolerance_secs == 0) return fail("`signature.tolerance_secs` must be at least 1");
    return {};
}

Result<void> check_path(std::string_view key, const std::optional<std::string>& path) {
    if (path && core::is_blank(*path))
        return fail(fmt::format("`signature.{}` is empty: remove it or give a path like `eventType`", key));
    return {};
}

struct SchemeRules {
    Result<void> operator()(const HmacSha256Signature& s) const {
        if (auto r = check_header("signature.header", s.header); !r) return r;
        if (auto r = check_header("signature.timestamp_header", s.timestamp_header); !r) return r;
        if (s.prefix && s.prefix->empty()) return fail("`signature.prefix` is empty: remove it");
        if (s.tolerance_secs && !s.timestamp_header)
            return fail("`signature.tolerance_secs` needs `signature.timestamp_header`");
        return check_tolerance(s.tolerance_secs);
    }
    Result<void> operator()(const DokuSignature& s) const {
        if (auto r = check_tolerance(s.tolerance_secs); !r) return r;
        if (core::is_blank(s.client_id)) return fail("`signature.client_id` is required for the doku scheme");
        if (s.request_target && !s.request_target->starts_with("/"))
            return fail("`signature.request_target` must be a path starting with '/'");
        return {};
    }
    Result<void> operator()(const GlobaltixSignature& s) const {
        if (auto r = check_tolerance(s.tolerance_secs); !r) return r;
        if (auto r = check_path("signature_field", s.signature_field); !r) return r;
        if (auto r = check_path("event_field", s.event_field); !r) return r;
        if (auto r = check_path("timestamp_field", s.timestamp_field); !r) return r;
        if (s.timestamp_utc_offset_minutes && (*s.timestamp_utc_offset_minutes < -kMaxUtcOffsetMinutes ||
                                               *s.timestamp_utc_offset_minutes > kMaxUtcOffsetMinutes))
            return fail(fmt::format("`signature.timestamp_utc_offset_minutes` must be between -{} and {}",
                                    kMaxUtcOffsetMinutes, kMaxUtcOffsetMinutes));
        return {};
    }
};

const std::string& secret_of(const SignatureSpec& signature) {
    return std::visit([](const auto& s) -> const std::string& { return s.secret; }, signature);
}

}  // namespace

Result<WebhookSpec> WebhookSpec::deserialize(const nlohmann::json& value) {
    auto spec = core::read_json_value<WebhookSpec>(value);
    if (!spec) return fail(spec.error().with_path());
    return spec;
}

Result<void> WebhookSpec::check() const {
    if (wait_ms && (*wait_ms < 1 || *wait_ms > kMaxWaitMs))
        return fail(fmt::format("`wait_ms` must be between 1 and {}", kMaxWaitMs));
    if (max_body_bytes && (*max_body_bytes < 1 || *max_body_bytes > kMaxBodyBytes))
        return fail(fmt::format("`max_body_bytes` must be between 1 and {}", kMaxBodyBytes));
    if (capture_headers.size() > kMaxCaptureHeaders)
        return fail(fmt::format("`capture_headers` lists more than {} headers", kMaxCaptureHeaders));
    if (allow_ips.size() > kMaxAllowIps)
        return fail(fmt::format("`allow_ips` lists more than {} entries", kMaxAllowIps));
    for (const auto& entry : allow_ips)
        if (!core::IpBlock::parse(entry))
            return fail(fmt::format(
                "`allow_ips` entry '{}' is not an IP address or CIDR range (like 203.0.113.7 or 203.0.113.0/24)",
                entry));
    if (client_ip_header && allow_ips.empty()) return fail("`client_ip_header` needs `allow_ips`");
    for (const auto& name : capture_headers)
        if (auto r = check_header("capture_headers", name); !r) return r;
    if (auto r = check_header("client_ip_header", client_ip_header); !r) return r;
    if (auto r = std::visit(SchemeRules{}, signature); !r) return r;
    if (!is_single_secret_ref(secret_of(signature)))
        return fail(
            "`signature.secret` must be an environment reference like \"${DOKU_SECRET_KEY}\" or a secret reference "
            "like \"${secret:doku_key}\": the secret itself is never stored in the flow");
    return {};
}

std::vector<std::string> WebhookSpec::captured_headers() const {
    std::vector<std::string> out;
    for (const auto& name : capture_headers) out.push_back(core::ascii_lower(core::trim_unicode(name)));
    if (std::holds_alternative<DokuSignature>(signature)) {
        out.emplace_back("client-id");
        out.emplace_back("request-id");
        out.emplace_back("request-timestamp");
    }
    std::sort(out.begin(), out.end());
    out.erase(std::unique(out.begin(), out.end()), out.end());
    return out;
}

}  // namespace kelm::sources::webhook
