#include "sinks/push/push_protocol.hpp"

#include <algorithm>
#include <charconv>

#include <fmt/format.h>

#include "core/hash.hpp"
#include "core/http_syntax.hpp"
#include "core/json_text_reader.hpp"
#include "core/text.hpp"
#include "privacy/masking.hpp"

namespace kelm::sinks::push {
namespace {

using std::chrono::milliseconds;

constexpr std::string_view kMissingToken = "connector.batch.api_token is not set (kelmdesk batch queued)";
// A throttled answer without a usable Retry-After waits this long, flat.
constexpr milliseconds kThrottledDelay{786};
constexpr std::chrono::seconds kMaxRetryAfter{300};
constexpr std::size_t kRejectionBodyChars = 300;

// The prefix and sequence of a batch envelope read in one pass over its top
// level; none when the text is not JSON or holds no unsigned "sequence".
struct BatchIdParts {
    std::string connector;
    std::uint64_t sequence = 0;
};

std::optional<BatchIdParts> stream_batch_id_parts(std::string_view payload) {
    core::JsonTextSource src(payload);
    if (!src.begin_map("a batch envelope")) return std::nullopt;
    std::optional<std::uint64_t> sequence;
    std::string connector;
    for (;;) {
        auto key = src.next_key();
        if (!key) return std::nullopt;
        if (!*key) break;
        auto kind = src.peek();
        if (!kind) return std::nullopt;
        if (**key == "sequence" && *kind == core::ValueKind::integer) {
            auto n = src.read_number("an integer");
            if (!n) return std::nullopt;
            if (n->kind == core::Number::Kind::u64)
                sequence = n->u;
            else
                sequence.reset();
        } else if (**key == "connector" && *kind == core::ValueKind::string) {
            auto text = src.read_string("a string");
            if (!text) return std::nullopt;
            connector = std::move(*text);
        } else {
            if (**key == "sequence") sequence.reset();
            if (**key == "connector") connector.clear();
            if (!src.skip()) return std::nullopt;
        }
    }
    if (!src.finish() || !sequence) return std::nullopt;
    return BatchIdParts{std::move(connector), *sequence};
}

std::optional<BatchIdParts> read_batch_id_parts(std::string_view payload) {
    if (auto parts = stream_batch_id_parts(payload)) return parts;
    // The envelope is the service's own: a record in it may nest deeper than
    // the one-pass read takes (one from XML), and the batch keeps its id.
    auto value = core::parse_stored_json_text(payload);
    if (!value || !value->is_object()) return std::nullopt;
    const auto sequence = value->find("sequence");
    if (sequence == value->end() || !sequence->is_number_unsigned()) return std::nullopt;
    const auto connector = value->find("connector");
    std::string prefix = connector != value->end() && connector->is_string() ? connector->get<std::string>() : "";
    return BatchIdParts{std::move(prefix), sequence->get<std::uint64_t>()};
}

const std::string& batch_endpoint(const PushSettings& settings) {
    if (settings.batch && settings.batch->endpoint && !settings.batch->endpoint->empty())
        return *settings.batch->endpoint;
    return settings.push_endpoint;
}

}  // namespace

namespace {
constexpr std::chrono::seconds kPushAnswerTimeout{10};
}  // namespace

net::HttpClientOptions push_http_client_options() {
    net::HttpClientOptions options = net::client_builder();
    options.connect_timeout = std::chrono::seconds(5);
    options.request_timeout = kPushAnswerTimeout;
    options.follow_redirects = false;
    return options;
}

std::chrono::milliseconds push_request_timeout(std::size_t body_bytes) {
    return net::time_with_upload(kPushAnswerTimeout, body_bytes);
}

std::string push_signature(std::string_view message, std::string_view key) {
    const auto digest = core::hmac_sha256(key, message);
    return "sha256=" + core::hex_encode(std::span<const std::uint8_t>(digest));
}

std::optional<std::chrono::seconds> parse_retry_after(std::span<const std::pair<std::string, std::string>> headers) {
    const auto it =
        std::ranges::find_if(headers, [](const auto& h) { return core::eq_ignore_ascii_case(h.first, "Retry-After"); });
    if (it == headers.end()) return std::nullopt;
    std::string_view value = it->second;
    for (char ch : value) {
        const auto c = static_cast<unsigned char>(ch);
        if (!(c == '\t' || (c >= 0x20 && c < 0x7F))) return std::nullopt;
    }
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
    while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
    if (!value.empty() && value.front() == '+') value.remove_prefix(1);
    if (value.empty()) return std::nullopt;
    std::uint64_t secs = 0;
    const auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), secs);
    if (ec != std::errc() || end != value.data() + value.size()) return std::nullopt;
    return std::chrono::seconds(
        static_cast<std::int64_t>(std::min<std::uint64_t>(secs, static_cast<std::uint64_t>(kMaxRetryAfter.count()))));
}

std::variant<net::HttpRequest, PushOutcome> build_push_request(const QueuedPush& row, const PushSettings& settings,
                                                               std::int64_t unix_seconds) {
    net::HttpRequest request;
    request.method = "POST";
    request.url = row.kind == PushRowKind::single ? settings.push_endpoint : batch_endpoint(settings);
    if (row.kind == PushRowKind::kelmdesk_batch &&
        (!settings.batch || !settings.batch->api_token || settings.batch->api_token->empty()))
        return PushOutcome::retry(std::string(kMissingToken), std::chrono::seconds(60));

    request.headers.emplace_back("Content-Type", "application/json");
    // A header that cannot be sent is left out rather than holding back the
    // row; the map is already in ascending order of name.
    for (const auto& [name, value] : settings.push_headers)
        if (core::is_valid_header_name(name) && core::is_valid_header_value(value))
            request.headers.emplace_back(name, value);

    if (row.kind == PushRowKind::kelmdesk_batch) {
        request.headers.emplace_back("Authorization", "Bearer " + *settings.batch->api_token);
    } else {
        const std::string ts = std::to_string(unix_seconds);
        request.headers.emplace_back("X-Signature", push_signature(row.payload, settings.hmac_secret));
        request.headers.emplace_back("X-Kelm-Timestamp", ts);
        std::string signed_text;
        signed_text.reserve(ts.size() + 1 + row.payload.size());
        signed_text.append(ts).append(".").append(row.payload);
        request.headers.emplace_back("X-Kelm-Signature", push_signature(signed_text, settings.hmac_secret));
        if (settings.hmac_key_id && !settings.hmac_key_id->empty())
            request.headers.emplace_back("X-Kelm-Key-Id", *settings.hmac_key_id);
    }

    if (row.kind != PushRowKind::single) {
        if (auto parts = read_batch_id_parts(row.payload)) {
            const std::string& prefix = row.kind == PushRowKind::hmac_batch ? parts->connector : settings.name;
            request.headers.emplace_back("X-Batch-Id", fmt::format("{}:{}", prefix, parts->sequence));
        }
    }
    request.body = row.payload;
    return request;
}

PushOutcome classify_answer(const net::HttpOutcome& answer) {
    if (!answer.response) {
        const std::string detail =
            answer.detail.empty() ? std::string(net::transport_failure_text(answer.failure)) : answer.detail;
        return PushOutcome::retry("transport error: " + detail);
    }
    const int status = answer.response->status;
    if (status >= 200 && status <= 299) return {PushOutcome::Kind::delivered, 0, {}, std::nullopt};
    if (status == 409) return {PushOutcome::Kind::already_known, 0, {}, std::nullopt};
    if (status == 401 || status == 403)
        return PushOutcome::retry(
            fmt::format("HTTP {}: credentials rejected \u2014 check hmac_secret / batch.api_token", status));
    const auto retry_after = [&]() -> std::optional<milliseconds> {
        if (auto secs = parse_retry_after(answer.response->headers)) return milliseconds(*secs);
        return std::nullopt;
    };
    if (status == 429 || status == 503)
        return PushOutcome::retry(fmt::format("HTTP {} (throttled)", status), retry_after().value_or(kThrottledDelay));
    if (status == 408 || (status >= 500 && status <= 599))
        return PushOutcome::retry(fmt::format("HTTP {}", status), retry_after());
    if (status >= 400 && status <= 499) {
        // What the endpoint said is kept with the dead letter, cut short and
        // masked as any failure text is: it is shown to operators and viewers,
        // and an endpoint may quote the record it refused.
        std::string reason = fmt::format("rejected by endpoint (HTTP {})", status);
        const std::string_view said = core::trim_unicode(answer.response->body);
        if (!said.empty())
            reason +=
                ": " + core::first_chars_or_ellipsis(privacy::redact_text(std::string(said)), kRejectionBodyChars);
        return {PushOutcome::Kind::rejected, static_cast<std::uint16_t>(status), std::move(reason), std::nullopt};
    }
    return PushOutcome::retry(fmt::format("unexpected HTTP {}", status));
}

milliseconds backoff_delay(std::int64_t row_id, std::uint32_t failures) {
    const std::uint32_t doublings = std::min<std::uint32_t>(failures, 6);
    const std::uint64_t base_ms = std::min<std::uint64_t>(1000ull << doublings, 60'000);
    std::uint64_t x = static_cast<std::uint64_t>(row_id) * 2654435761ull + std::uint64_t{failures} * 40503ull;
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    const std::uint64_t factor = 750 + x % 500;
    return milliseconds(static_cast<std::int64_t>(base_ms * factor / 1000));
}

std::string format_delay(milliseconds delay) {
    const std::int64_t ms = delay.count();
    if (ms < 1000) return fmt::format("{}ms", ms);
    std::string out = std::to_string(ms / 1000);
    if (const std::int64_t frac = ms % 1000; frac != 0) {
        std::string digits = fmt::format("{:03}", frac);
        while (digits.back() == '0') digits.pop_back();
        out += "." + digits;
    }
    return out + "s";
}

}  // namespace kelm::sinks::push
