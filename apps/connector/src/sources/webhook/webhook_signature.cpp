/*
 * Recomputes an HMAC-SHA-256 over text chosen by the hook's scheme and compares it with the
 * signature the caller sent. The entry point visits the variant in the hook's settings and hands
 * over to one of three verifiers, which pull their inputs from the headers or from the JSON body.
 * A verifier decodes the signature and applies the timestamp tolerance before it computes the MAC,
 * and that order decides which refusal a call with several faults gets. Nothing is kept between
 * calls: the clock comes in as an argument, and header texts travel as views into the caller's
 * storage, which must outlive the check.
 */
#include "sources/webhook/webhook_signature.hpp"

#include <array>
#include <charconv>
#include <limits>
#include <memory>
#include <vector>

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/params.h>

#include <nlohmann/json.hpp>

#include "core/base64.hpp"
#include "core/hash.hpp"
#include "core/json_text_reader.hpp"
#include "core/text.hpp"
#include "nodes/http_auth/doku_signature.hpp"
#include "nodes/http_auth/login_bearer.hpp"

namespace kelm::sources::webhook {

namespace {

using Failure = std::unexpected<WebhookSignatureError>;
using Kind = WebhookSignatureError::Kind;

// One detail text for both a missing tag and an undecodable value after it.
constexpr std::string_view kDokuForm = "signature (expected HMACSHA256=<base64>)";
// Seconds of 0000-01-01T00:00:00Z and 9999-12-31T23:59:59Z.
constexpr std::int64_t kFirstSecond = -62'167'219'200;
// Both bounds are inclusive: an integer timestamp equal to either one is still accepted.
constexpr std::int64_t kLastSecond = 253'402'300'799;

// The helpers return std::unexpected, which converts to an expected of whatever value type, so
// functions yielding a view and functions yielding void can share them.
Failure missing() {
    return Failure(WebhookSignatureError{Kind::missing_header, {}});
}
Failure malformed(std::string_view what) {
    return Failure(WebhookSignatureError{Kind::malformed, std::string(what)});
}
Failure fails(Kind kind) {
    return Failure(WebhookSignatureError{kind, {}});
}

// Bytes are read unsigned, so 0xC3 counts as 195 and is refused. An empty value passes here;
// read_header_text then reports it as missing.
bool printable_header_text(std::string_view value) {
    for (unsigned char c : value)
        if (c != '\t' && (c < 0x20 || c > 0x7e)) return false;
    return true;
}

// The result is a view into what the lookup returned, so the header storage has to stay alive
// while it is used. The byte check runs before the trim, so a non-ASCII blank at either end makes
// the value malformed instead of being trimmed off.
std::expected<std::string_view, WebhookSignatureError> read_header_text(const HeaderLookup& headers,
                                                                        std::string_view name) {
    auto value = headers(name);
    if (!value) return missing();
    if (!printable_header_text(*value)) return malformed("header value");
    auto trimmed = core::trim_unicode(*value);
    if (trimmed.empty()) return missing();
    return trimmed;
}

// HMAC-SHA-256 fed piece by piece, so the body is never copied.
class Hmac {
public:
    // Construction cannot report an error: a failed fetch, context or init leaves ok_ false, and
    // verify then refuses the signature.
    explicit Hmac(std::string_view key) {
        mac_.reset(EVP_MAC_fetch(nullptr, "HMAC", nullptr));
        if (mac_) ctx_.reset(EVP_MAC_CTX_new(mac_.get()));
        char digest[] = "SHA256";
        // The parameter takes a non-const char pointer, hence the local array; size 0 lets OpenSSL
        // measure the string itself.
        OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest, 0),
                               OSSL_PARAM_construct_end()};
        ok_ = ctx_ &&
              EVP_MAC_init(ctx_.get(), reinterpret_cast<const unsigned char*>(key.data()), key.size(), params) == 1;
    }
    void update(std::string_view bytes) {
        // After one failed step the later pieces are skipped and ok_ stays false. An empty piece
        // adds nothing to a MAC, so it is passed over and the null pointer of an empty view never
        // reaches OpenSSL.
        if (ok_ && !bytes.empty())
            ok_ = EVP_MAC_update(ctx_.get(), reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size()) == 1;
    }
    // Every byte compared whatever differs first; a failed MAC matches nothing.
    bool verify(const std::vector<std::uint8_t>& signature) {
        core::Sha256Digest mac{};
        std::size_t written = 0;
        // Finalising ends the computation, so an object serves for one verify call.
        if (ok_) ok_ = EVP_MAC_final(ctx_.get(), mac.data(), &written, mac.size()) == 1 && written == mac.size();
        // The length is settled first: a signature of 31 or 33 bytes is refused here, since the
        // comparison needs two 32-byte texts.
        if (!ok_ || signature.size() != mac.size()) return false;
        return core::constant_time_equal(
            std::string_view(reinterpret_cast<const char*>(mac.data()), mac.size()),
            std::string_view(reinterpret_cast<const char*>(signature.data()), signature.size()));
    }

private:
    struct FreeMac {
        void operator()(EVP_MAC* p) const { EVP_MAC_free(p); }
    };
    struct FreeCtx {
        void operator()(EVP_MAC_CTX* p) const { EVP_MAC_CTX_free(p); }
    };
    // Members are destroyed in reverse order, so the context goes before the algorithm it was made
    // from.
    std::unique_ptr<EVP_MAC, FreeMac> mac_;
    std::unique_ptr<EVP_MAC_CTX, FreeCtx> ctx_;
    bool ok_ = false;
};

// Two digits make one byte, so "1f" gives 1 * 16 + 15 = 31. Empty text gives zero bytes rather
// than a failure and is refused later as a mismatch.
std::optional<std::vector<std::uint8_t>> decode_hex(std::string_view text) {
    if (text.size() % 2 != 0) return std::nullopt;
    std::vector<std::uint8_t> out;
    out.reserve(text.size() / 2);
    for (std::size_t i = 0; i < text.size(); i += 2) {
        const int hi = core::hex_digit_value(text[i]);
        const int lo = core::hex_digit_value(text[i + 1]);
        if (hi < 0 || lo < 0) return std::nullopt;
        out.push_back(static_cast<std::uint8_t>(hi * 16 + lo));
    }
    return out;
}

// The standard alphabet with its padding; the URL-safe one and unpadded
// texts are refused.
std::optional<std::vector<std::uint8_t>> decode_base64_padded(std::string_view text) {
    // A signature left empty after its tag or prefix is well formed here; it then fails on length
    // in Hmac::verify.
    if (text.empty()) return std::vector<std::uint8_t>{};
    // A 32-byte MAC takes 44 characters including one '='. Without the padding it has 43, which is
    // not a multiple of 4.
    if (text.size() % 4 != 0 || text.find_first_of("-_") != std::string_view::npos) return std::nullopt;
    auto bytes = core::base64_decode(text);
    if (!bytes) return std::nullopt;
    return std::move(*bytes);
}

// now − then in whole seconds, the fraction dropped toward zero.
bool within_tolerance(const core::Instant& now, const core::Instant& then, std::uint64_t tolerance) {
    // Both lie within years 0 to 9999 or near now, so neither part overflows.
    std::int64_t secs = now.seconds - then.seconds;
    std::int64_t nanos = static_cast<std::int64_t>(now.nanos) - static_cast<std::int64_t>(then.nanos);
    secs += nanos / 1'000'000'000;
    nanos %= 1'000'000'000;
    // Gives both parts the same sign so the fraction drops toward zero: 10.2 s minus 5.7 s starts
    // as 5 s and -500000000 ns, and becomes 4.
    if (secs > 0 && nanos < 0) --secs;
    // The mirror case: 5.7 s minus 10.2 s starts as -5 s and +500000000 ns, and becomes -4.
    if (secs < 0 && nanos > 0) ++secs;
    // Adding one before negating keeps even the smallest int64 from overflowing: -4 becomes 3,
    // then 4. The distance has no direction, so a timestamp ahead of now is held to the same limit
    // as one behind it.
    const std::uint64_t distance =
        secs < 0 ? static_cast<std::uint64_t>(-(secs + 1)) + 1 : static_cast<std::uint64_t>(secs);
    return distance <= tolerance;
}

std::expected<void, WebhookSignatureError> check_tolerance(std::string_view timestamp,
                                                           std::optional<std::uint64_t> tolerance,
                                                           const core::Instant& now) {
    // Without a tolerance the text is not even parsed, so any wording is accepted as long as the
    // MAC covers it.
    if (!tolerance) return {};
    auto at = parse_webhook_timestamp(timestamp);
    if (!at) return malformed("timestamp");
    if (!within_tolerance(now, *at, *tolerance)) return fails(Kind::stale);
    return {};
}

// The MAC covers the body alone, or the timestamp text, a dot and the body when a timestamp header
// is configured.
std::expected<void, WebhookSignatureError> verify_hmac(const HmacSha256Signature& spec, std::string_view secret,
                                                       const HeaderLookup& headers, std::string_view body,
                                                       const core::Instant& now) {
    auto value = read_header_text(headers, spec.header);
    if (!value) return Failure(value.error());
    std::string_view text = *value;
    if (spec.prefix) {
        // The prefix must match in case too: "SHA256=" does not satisfy "sha256=".
        if (!text.starts_with(*spec.prefix)) return malformed("signature prefix");
        text.remove_prefix(spec.prefix->size());
    }
    const auto encoding = spec.encoding.value_or(SignatureEncoding::hex);
    auto signature = encoding == SignatureEncoding::hex ? decode_hex(text) : decode_base64_padded(text);
    if (!signature) return malformed("signature encoding");
    Hmac mac(secret);
    if (spec.timestamp_header) {
        auto timestamp = read_header_text(headers, *spec.timestamp_header);
        if (!timestamp) return Failure(timestamp.error());
        if (auto ok = check_tolerance(*timestamp, spec.tolerance_secs, now); !ok) return ok;
        // The trimmed header text is signed, not the parsed instant, so "1767225500" followed by
        // "." and the body must match the sender byte for byte.
        mac.update(*timestamp);
        mac.update(".");
    }
    mac.update(body);
    if (!mac.verify(*signature)) return fails(Kind::mismatch);
    return {};
}

// The client id is compared before the other headers are read, so a call with a wrong id and no
// request id is refused for the id.
std::expected<void, WebhookSignatureError> verify_doku(const DokuSignature& spec, std::string_view secret,
                                                       const HeaderLookup& headers, std::string_view path,
                                                       std::string_view body, const core::Instant& now) {
    auto client_id = read_header_text(headers, "client-id");
    if (!client_id) return Failure(client_id.error());
    if (*client_id != spec.client_id) return fails(Kind::client_id_mismatch);
    auto request_id = read_header_text(headers, "request-id");
    if (!request_id) return Failure(request_id.error());
    auto timestamp = read_header_text(headers, "request-timestamp");
    if (!timestamp) return Failure(timestamp.error());
    auto header = read_header_text(headers, "signature");
    if (!header) return Failure(header.error());
    constexpr std::string_view kTag = "HMACSHA256=";
    if (!header->starts_with(kTag)) return malformed(kDokuForm);
    auto signature = decode_base64_padded(header->substr(kTag.size()));
    if (!signature) return malformed(kDokuForm);
    // Runs after the signature's form is checked and before the MAC, so a bare tag with an old
    // timestamp is reported as stale.
    if (auto ok = check_tolerance(*timestamp, spec.tolerance_secs, now); !ok) return ok;
    // A configured target wins over the path called; an empty path is signed as "/".
    const std::string_view target = spec.request_target ? std::string_view(*spec.request_target)
                                    : path.empty()      ? std::string_view("/")
                                                        : path;
    const auto text = pipeline::http_auth::doku_string_to_sign(*client_id, *request_id, *timestamp, target, body);
    Hmac mac(secret);
    mac.update(text);
    if (!mac.verify(*signature)) return fails(Kind::mismatch);
    return {};
}

// A JSON string at `path`, trimmed and not empty.
std::optional<std::string_view> body_text(const nlohmann::json& body, std::string_view path) {
    // The returned view points into the parsed document, which must outlive it. A value that is
    // not a string is refused, not converted, so a numeric timestamp does not count.
    const auto* value = pipeline::http_auth::json_path_get(body, path);
    if (value == nullptr || !value->is_string()) return std::nullopt;
    auto text = core::trim_unicode(value->get_ref<const std::string&>());
    if (text.empty()) return std::nullopt;
    return text;
}

// Only the event and the timestamp enter the MAC, joined by "|"; other fields of the body can
// change without affecting the result.
std::expected<void, WebhookSignatureError> verify_globaltix(const GlobaltixSignature& spec, std::string_view secret,
                                                            std::string_view body, const core::Instant& now) {
    auto parsed = core::parse_json_text(body);
    if (!parsed) return malformed("body");
    // The path may be a temporary that ends with this statement; the view that comes back refers
    // to parsed, not to the path.
    auto signature_text = body_text(*parsed, spec.signature_field.value_or("signature"));
    if (!signature_text) return malformed("signature field");
    auto signature = decode_hex(*signature_text);
    if (!signature) return malformed("signature encoding");
    auto event = body_text(*parsed, spec.event_field.value_or("eventType"));
    if (!event) return malformed("event field");
    auto timestamp = body_text(*parsed, spec.timestamp_field.value_or("timestamp"));
    if (!timestamp) return malformed("timestamp field");
    if (spec.tolerance_secs) {
        // A timestamp without a zone is read at the configured offset, or as UTC when none is set.
        auto at = check_webhook_timestamp(*timestamp, spec.timestamp_utc_offset_minutes.value_or(0));
        if (!at) return malformed("timestamp");
        if (!within_tolerance(now, *at, *spec.tolerance_secs)) return fails(Kind::stale);
    }
    Hmac mac(secret);
    mac.update(*event);
    mac.update("|");
    mac.update(*timestamp);
    if (!mac.verify(*signature)) return fails(Kind::mismatch);
    return {};
}

}  // namespace

std::string webhook_signature_error(const WebhookSignatureError& error) {
    // There is no default branch, so a compiler can warn when a new kind is left out; mismatch
    // falls through to the last return.
    switch (error.kind) {
        case Kind::missing_header: return "a required signature header is missing";
        case Kind::malformed: return "malformed " + error.detail;
        case Kind::client_id_mismatch: return "Client-Id does not match the configured client_id";
        case Kind::stale: return "timestamp outside the tolerance";
        case Kind::mismatch: break;
    }
    return "signature does not match";
}

std::optional<core::Instant> parse_webhook_timestamp(std::string_view text) {
    std::string_view digits = text;
    // The sign is dropped only to test for digits; the number parsed below keeps its minus.
    if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) digits.remove_prefix(1);
    const bool integer = !digits.empty() && digits.find_first_not_of("0123456789") == std::string_view::npos;
    if (integer) {
        std::int64_t value = 0;
        // from_chars takes '-' but not '+'.
        const std::string_view number = text.front() == '+' ? text.substr(1) : text;
        auto [end, ec] = std::from_chars(number.data(), number.data() + number.size(), value);
        // Catches overflow: twenty nines do not fit into 64 bits and give none.
        if (ec != std::errc{} || end != number.data() + number.size()) return std::nullopt;
        // The limit itself still counts as seconds; 1700000000000 lies above it and becomes
        // 1700000000 s. Negative numbers are always seconds, so -1700000000000 falls below the
        // first second and is refused.
        core::Instant at = value <= 100'000'000'000 ? core::Instant{value, 0} : core::Instant::from_unix_millis(value);
        if (at.seconds < kFirstSecond || at.seconds > kLastSecond) return std::nullopt;
        return at;
    }
    auto at = core::parse_rfc3339_strict(text);
    if (!at) return std::nullopt;
    return *at;
}

std::optional<core::Instant> check_webhook_timestamp(std::string_view text, std::int32_t offset_minutes) {
    // A number or a text with its own zone is taken as it stands, and the offset is not applied.
    if (auto at = parse_webhook_timestamp(text)) return at;
    // Local time without a zone: "YYYY-MM-DDTHH:MM:SS", an optional fraction.
    if (text.size() < 19 || text[10] != 'T') return std::nullopt;
    const auto tail = text.substr(19);
    // The tail must be a dot and at least one digit; "." alone or a malformed zone is refused.
    if (!tail.empty() &&
        (tail.front() != '.' || tail.size() < 2 || tail.find_first_not_of("0123456789", 1) != std::string_view::npos))
        return std::nullopt;
    // The "Z" lets the strict parser validate the fields as if they were UTC; the shift follows.
    // At 420 minutes, 07:00:00 loses 25200 s and becomes 00:00:00Z.
    auto at = core::parse_rfc3339_strict(std::string(text) + "Z");
    if (!at) return std::nullopt;
    at->seconds -= static_cast<std::int64_t>(offset_minutes) * 60;
    return *at;
}

std::expected<void, WebhookSignatureError> verify_webhook_signature(const WebhookRoute& hook,
                                                                    const HeaderLookup& headers, std::string_view path,
                                                                    std::string_view body, const core::Instant& now) {
    // The last branch takes whatever alternative is left, so a new scheme needs its own branch
    // ahead of it.
    return std::visit(
        [&](const auto& spec) -> std::expected<void, WebhookSignatureError> {
            using Spec = std::decay_t<decltype(spec)>;
            if constexpr (std::is_same_v<Spec, HmacSha256Signature>)
                return verify_hmac(spec, hook.secret, headers, body, now);
            else if constexpr (std::is_same_v<Spec, DokuSignature>)
                return verify_doku(spec, hook.secret, headers, path, body, now);
            else
                return verify_globaltix(spec, hook.secret, body, now);
        },
        hook.spec.signature);
}

nlohmann::json webhook_capture_record(const WebhookRoute& hook, const HeaderLookup& headers, const core::Instant& now) {
    // Starts as an object so that a call with no captured headers yields {} and not null.
    nlohmann::json captured = nlohmann::json::object();
    for (const auto& name : hook.capture_headers) {
        auto value = headers(name);
        // The key is the name as configured, not as sent, and the value keeps its outer blanks. An
        // absent or unprintable header is left out without an error.
        if (value && printable_header_text(*value)) captured[name] = std::string(*value);
    }
    return {{"headers", std::move(captured)}, {"name", hook.name}, {"received_at", core::format_rfc3339_offset(now)}};
}

}  // namespace kelm::sources::webhook
