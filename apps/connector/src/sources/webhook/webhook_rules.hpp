// The single-setting rules of a webhook's settings, each with its message,
// shared by the settings check and the deploy-time source check, which
// apply them in different orders.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.hpp"
#include "sources/webhook/webhook_settings.hpp"

namespace kelm::sources::webhook {

inline constexpr std::size_t kMaxCaptureHeaders = 16;
inline constexpr std::size_t kMaxAllowIps = 64;

// A header name setting, when given, must be a valid HTTP header name.
Result<void> check_header_setting(std::string_view setting, const std::optional<std::string>& value);
// As check_header_setting, and on success keeps the name trimmed and in
// lower case: the form a compiled hook looks the header up by.
Result<void> normalise_header_setting(std::string_view setting, std::string& value);
Result<void> normalise_header_setting(std::string_view setting, std::optional<std::string>& value);
// `signature.tolerance_secs`, when given, is at least 1.
Result<void> check_tolerance(const std::optional<std::uint64_t>& tolerance_secs);
// A globaltix body path, when given, is not blank.
Result<void> check_body_path(std::string_view key, const std::optional<std::string>& path);
// `signature.timestamp_utc_offset_minutes`, when given, lies in -840..840.
Result<void> check_utc_offset(const std::optional<std::int32_t>& minutes);
Result<void> check_wait_ms(const std::optional<std::uint64_t>& wait_ms);
Result<void> check_max_body_bytes(const std::optional<std::uint64_t>& max_body_bytes);
Result<void> check_capture_header_count(std::size_t count);
Result<void> check_allow_ips_count(std::size_t count);

// The scheme's `secret` setting as written.
const std::string& signature_secret(const SignatureSpec& signature);

Error bad_allow_ips_entry(std::string_view entry);
Error secret_form_error();
Error client_ip_header_needs_allow_ips();

}  // namespace kelm::sources::webhook
