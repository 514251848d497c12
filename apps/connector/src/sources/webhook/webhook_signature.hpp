// The inbound signature check of a webhook call in its three schemes
// (`hmac_sha256`, `doku`, `globaltix`), the timestamps callers send, and the
// capture record a checked call carries into the flow under "_hook". All of
// it is pure: the receiver counts, logs and answers.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "core/instant.hpp"
#include "sources/webhook/webhook_check.hpp"

namespace kelm::sources::webhook {

// Why a call's signature was refused. `detail` only for `malformed`.
struct WebhookSignatureError {
    enum class Kind : std::uint8_t { missing_header, malformed, client_id_mismatch, stale, mismatch };
    Kind kind = Kind::mismatch;
    std::string detail;
    bool operator==(const WebhookSignatureError&) const = default;
};

// "a required signature header is missing", "malformed {detail}", ...
std::string webhook_signature_error(const WebhookSignatureError& error);

// The first value of a request header, its name compared without regard to
// case; none when absent.
using HeaderLookup = std::function<std::optional<std::string_view>(std::string_view name)>;

// Integer seconds (milliseconds above 100000000000), optionally signed, or
// RFC 3339 with a zone; none otherwise.
std::optional<core::Instant> parse_webhook_timestamp(std::string_view text);

// As `parse_webhook_timestamp`, else a local "YYYY-MM-DDTHH:MM:SS[.frac]"
// without zone, `offset_minutes` east of UTC.
std::optional<core::Instant> check_webhook_timestamp(std::string_view text, std::int32_t offset_minutes);

// Checks one call against its hook's signature settings and resolved
// secret. `path` is the path called, without the query; `body` the exact
// bytes received; `now` the instant the receiver took once.
std::expected<void, WebhookSignatureError> verify_webhook_signature(const WebhookRoute& hook,
                                                                    const HeaderLookup& headers, std::string_view path,
                                                                    std::string_view body, const core::Instant& now);

// {"headers": {...captured...}, "name": ..., "received_at": now}: each
// captured header the call carries with a value of tab and visible ASCII
// only, exactly as sent.
nlohmann::json webhook_capture_record(const WebhookRoute& hook, const HeaderLookup& headers, const core::Instant& now);

}  // namespace kelm::sources::webhook
