/*
 * Tests one webhook setting per call and answers with an empty Result or an error whose text names
 * the setting. An absent optional passes, so defaults are left to the code that uses the value.
 * The checking functions leave a setting as written, while the normalising pair writes the cleaned
 * header name back. No rule needs another to have run first, so the caller's order decides which
 * message is reported when several settings are bad.
 */
#include "sources/webhook/webhook_rules.hpp"

#include <fmt/format.h>

#include "core/text.hpp"
#include "flow/model/setting_checks.hpp"

namespace kelm::sources::webhook {
namespace {

constexpr std::uint64_t kMaxWaitMs = 120000;
// 16 * 1024 * 1024, so 16 MiB; a setting equal to the bound is accepted.
constexpr std::uint64_t kMaxBodyBytes = 16777216;
constexpr std::int32_t kMaxUtcOffsetMinutes = 840;

}  // namespace

// The cleaned name that the check returns is dropped: " X-Real-IP " passes and keeps its spaces,
// so a later lookup has to trim and lower-case it.
Result<void> check_header_setting(std::string_view setting, const std::optional<std::string>& value) {
    if (!value) return {};
    if (auto r = pipeline::model::check_header_name(setting, *value); !r) return fail(std::move(r.error()));
    return {};
}

Result<void> normalise_header_setting(std::string_view setting, std::string& value) {
    auto name = pipeline::model::check_header_name(setting, value);
    if (!name) return fail(std::move(name.error()));
    // Assigned after the error return, so a refused name leaves the caller's text untouched.
    value = std::move(*name);
    return {};
}

Result<void> normalise_header_setting(std::string_view setting, std::optional<std::string>& value) {
    if (!value) return {};
    // `*value` is a plain string, which picks the overload above instead of calling this one
    // again.
    return normalise_header_setting(setting, *value);
}

Result<void> check_tolerance(const std::optional<std::uint64_t>& tolerance_secs) {
    if (tolerance_secs && *tolerance_secs == 0) return fail("`signature.tolerance_secs` must be at least 1");
    return {};
}

Result<void> check_body_path(std::string_view key, const std::optional<std::string>& path) {
    // `key` is the bare field name: "event_field" is reported as `signature.event_field`. A path
    // of spaces is refused like an empty one.
    if (path && core::is_blank(*path))
        return fail(fmt::format("`signature.{}` is empty: remove it or give a path like `eventType`", key));
    return {};
}

Result<void> check_utc_offset(const std::optional<std::int32_t>& minutes) {
    if (minutes && (*minutes < -kMaxUtcOffsetMinutes || *minutes > kMaxUtcOffsetMinutes))
        return fail(fmt::format("`signature.timestamp_utc_offset_minutes` must be between -{} and {}",
                                kMaxUtcOffsetMinutes, kMaxUtcOffsetMinutes));
    return {};
}

Result<void> check_wait_ms(const std::optional<std::uint64_t>& wait_ms) {
    // The type is unsigned, so the lower bound refuses just 0; 120000 passes and 120001 does not.
    if (wait_ms && (*wait_ms < 1 || *wait_ms > kMaxWaitMs))
        return fail(fmt::format("`wait_ms` must be between 1 and {}", kMaxWaitMs));
    return {};
}

Result<void> check_max_body_bytes(const std::optional<std::uint64_t>& max_body_bytes) {
    if (max_body_bytes && (*max_body_bytes < 1 || *max_body_bytes > kMaxBodyBytes))
        return fail(fmt::format("`max_body_bytes` must be between 1 and {}", kMaxBodyBytes));
    return {};
}

Result<void> check_capture_header_count(std::size_t count) {
    if (count > kMaxCaptureHeaders)
        return fail(fmt::format("`capture_headers` lists more than {} headers", kMaxCaptureHeaders));
    return {};
}

Result<void> check_allow_ips_count(std::size_t count) {
    if (count > kMaxAllowIps) return fail(fmt::format("`allow_ips` lists more than {} entries", kMaxAllowIps));
    return {};
}

const std::string& signature_secret(const SignatureSpec& signature) {
    // The spelled-out return type matters: without it the lambda would return a copy and the
    // caller would get a dangling reference. The result lives as long as `signature`, and each
    // scheme must have a `secret` member for this to compile.
    return std::visit([](const auto& s) -> const std::string& { return s.secret; }, signature);
}

Error bad_allow_ips_entry(std::string_view entry) {
    return Error(fmt::format(
        "`allow_ips` entry '{}' is not an IP address or CIDR range (like 203.0.113.7 or 203.0.113.0/24)", entry));
}

// Takes no argument, so the refused text, which may be a literal secret, cannot end up in the
// message.
Error secret_form_error() {
    return Error(
        "`signature.secret` must be an environment reference like \"${DOKU_SECRET_KEY}\" or a secret reference "
        "like \"${secret:doku_key}\": the secret itself is never stored in the flow");
}

Error client_ip_header_needs_allow_ips() {
    return Error("`client_ip_header` needs `allow_ips`");
}

}  // namespace kelm::sources::webhook
