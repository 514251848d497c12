// The wire side of push delivery: what one queue row becomes as an HTTP
// request (signatures, bearer token, batch id, extra headers), how the
// endpoint's answer is classed, and how long a failed row waits before the
// next attempt. Pure functions, so the worker's decisions can be shown without
// a network.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "net/http_client.hpp"
#include "sinks/push/push_settings.hpp"

namespace kelm::sinks::push {

// The `kind` of a queue row: how its payload is sent.
enum class PushRowKind : std::uint8_t { single = 0, hmac_batch = 2, kelmdesk_batch = 3 };

// One ready row as the worker gets it from the queue: the payload already
// opened when it was stored sealed.
struct QueuedPush {
    std::int64_t id = 0;
    std::string payload;
    PushRowKind kind = PushRowKind::single;
    std::int64_t enqueued_ms = 0;
};

// The push client's settings, replaced as a whole when the configuration is
// reloaded.
struct PushSettings {
    std::string name;
    std::string push_endpoint;
    std::string hmac_secret;
    std::optional<std::string> hmac_key_id;
    std::map<std::string, std::string> push_headers;
    std::optional<BatchPushConfig> batch;
};

// Connect within 5 s, give up on a request after 10 s, follow no redirect (a
// 3xx is an answer to retry, never a new target for signed data).
net::HttpClientOptions push_http_client_options();
// The time one push request may take: those 10 s, plus the body's upload at
// 64 KiB/s. A fixed 10 s cuts a large envelope on a slow uplink on every
// attempt, and the row then holds every row behind it for good.
std::chrono::milliseconds push_request_timeout(std::size_t body_bytes);

// What became of one attempt to send a row.
struct PushOutcome {
    enum class Kind : std::uint8_t { delivered, already_known, retry, rejected };
    Kind kind = Kind::delivered;
    // The status of a rejection.
    std::uint16_t status = 0;
    std::string reason;
    // The wait the answer asked for (retry only).
    std::optional<std::chrono::milliseconds> delay;

    static PushOutcome retry(std::string reason, std::optional<std::chrono::milliseconds> delay = std::nullopt) {
        return {Kind::retry, 0, std::move(reason), delay};
    }
};

// "sha256=" and the 64 lower-case hex digits of HMAC-SHA-256(key, message).
std::string push_signature(std::string_view message, std::string_view key);

// The first Retry-After field as whole seconds, at most 300; none for a date,
// a signed or empty value, or anything beyond 64 bits.
std::optional<std::chrono::seconds> parse_retry_after(std::span<const std::pair<std::string, std::string>> headers);

// The request for one attempt, signed (when the kind is signed) at `unix_seconds`;
// a `kelmdesk` row without a token gives the outcome of the attempt instead.
std::variant<net::HttpRequest, PushOutcome> build_push_request(const QueuedPush& row, const PushSettings& settings,
                                                               std::int64_t unix_seconds);

// The outcome that an answer (or the lack of one) means.
PushOutcome classify_answer(const net::HttpOutcome& answer);

// The wait after a failure without a delay from the answer: 1, 2, 4 ... 32 s,
// then 60 s, times a factor in [0.750, 1.249] fixed by the row id and the
// count of failures before this one.
std::chrono::milliseconds backoff_delay(std::int64_t row_id, std::uint32_t failures);

// "786ms", "1.873s", "60s".
std::string format_delay(std::chrono::milliseconds delay);

}  // namespace kelm::sinks::push
