// The inbound signature check in its three schemes against senders that
// sign with openssl, the timestamps callers send, and the capture record.
#include "sources/webhook/webhook_signature.hpp"

#include <map>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/text.hpp"
#include "sources/webhook/webhook_test_support.hpp"

namespace kelm::sources::webhook {

// GoogleTest finds this by argument-dependent lookup, so it has to sit in the error's own
// namespace, outside the unnamed one. Failures then show the reason text.
void PrintTo(const WebhookSignatureError& e, std::ostream* os) {
    *os << webhook_signature_error(e);
}

namespace {

using test_support::openssl_hmac_base64;
using test_support::openssl_hmac_hex;
using test_support::openssl_sha256_base64;
using Kind = WebhookSignatureError::Kind;

// Ages are measured from here: 1767225300 is exactly 300 s old and 1767225299 is 301 s old.
const core::Instant kNow{1'767'225'600, 0};  // 2026-01-01T00:00:00Z
const std::string kSecret = "s3cret-key";

using Headers = std::multimap<std::string, std::string>;

// Holds the headers by reference and returns views into them, so the map must outlive the lookup.
// Entries with equal keys keep their insertion order in a multimap, which makes the first one
// inserted the value found.
HeaderLookup lookup(const Headers& headers) {
    return [&headers](std::string_view name) -> std::optional<std::string_view> {
        for (const auto& [key, value] : headers)
            if (core::eq_ignore_ascii_case(key, name)) return value;
        return std::nullopt;
    };
}

// Puts the scheme straight into the route without going through check_webhook_source, so header
// names are used exactly as the test writes them.
WebhookRoute hook_with(SignatureSpec signature, std::string secret = kSecret) {
    WebhookRoute route;
    route.name = "orders";
    route.spec.signature = std::move(signature);
    route.secret = std::move(secret);
    return route;
}

// Turns the result round: none means the call passed, and a value is the refusal. This lets a
// table state its expectation as one optional.
std::optional<WebhookSignatureError> check(const WebhookRoute& hook, const Headers& headers, std::string_view body,
                                           std::string_view path = "/api/hooks/orders") {
    auto r = verify_webhook_signature(hook, lookup(headers), path, body, kNow);
    if (r) return std::nullopt;
    return r.error();
}

// Equality compares the detail as well, so leaving it out also asserts that the refusal carries
// none.
WebhookSignatureError err(Kind kind, std::string detail = {}) {
    return {kind, std::move(detail)};
}

std::string upper(std::string s) {
    // std::toupper is undefined for negative values, hence the detour through unsigned char.
    for (auto& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return s;
}

// Covers each kind once; only malformed adds its detail to the text.
TEST(WebhookSignature, ReasonTexts) {
    EXPECT_EQ(webhook_signature_error(err(Kind::missing_header)), "a required signature header is missing");
    EXPECT_EQ(webhook_signature_error(err(Kind::malformed, "signature prefix")), "malformed signature prefix");
    EXPECT_EQ(webhook_signature_error(err(Kind::client_id_mismatch)),
              "Client-Id does not match the configured client_id");
    EXPECT_EQ(webhook_signature_error(err(Kind::stale)), "timestamp outside the tolerance");
    EXPECT_EQ(webhook_signature_error(err(Kind::mismatch)), "signature does not match");
}

// One body is signed in several ways and checked against five settings, so that each case differs
// from a passing call in a known respect.
TEST(WebhookSignature, HmacSchemeMatrix) {
    const std::string body = R"({"order":42})";
    const std::string hex = openssl_hmac_hex(kSecret, body);
    const std::string b64 = openssl_hmac_base64(kSecret, body);
    // 32 bytes make 64 hex digits. Stopping here keeps a signing helper that returned nothing from
    // showing up as a row of unrelated mismatches.
    ASSERT_EQ(hex.size(), 64u) << "openssl did not sign";
    const std::string ts = "1767225500";  // 100 s before now
    // The signed text is the timestamp, a dot and the body, the same pieces verify_hmac feeds in.
    const std::string ts_hex = openssl_hmac_hex(kSecret, ts + "." + body);
    const HmacSha256Signature plain{.header = "X-Signature"};
    const HmacSha256Signature prefixed{.header = "X-Signature", .prefix = "sha256="};
    const HmacSha256Signature base64{.header = "X-Signature", .encoding = SignatureEncoding::base64};
    const HmacSha256Signature stamped{
        .header = "X-Signature", .timestamp_header = "X-Timestamp", .tolerance_secs = 300};
    // With a timestamp header but no tolerance, the text is still signed but never parsed, so
    // "soon" passes.
    const HmacSha256Signature stamped_no_tolerance{.header = "X-Signature", .timestamp_header = "X-Timestamp"};
    struct Case {
        std::string name;
        HmacSha256Signature spec;
        Headers headers;
        std::optional<WebhookSignatureError> expected;
    };
    // Signature lengths separate two refusals. Dropping one digit leaves 63, which cannot be
    // decoded and is malformed; 62 or 66 digits decode to 31 or 33 bytes and only then mismatch.
    // Base64 of the MAC has 44 characters, an even count, so under hex it fails on a character
    // such as its closing '='.
    const std::vector<Case> cases = {
        {"good hex", plain, {{"x-signature", hex}}, std::nullopt},
        {"upper-case hex digits match", plain, {{"X-SIGNATURE", upper(hex)}}, std::nullopt},
        {"wrong secret", plain, {{"x-signature", openssl_hmac_hex("other", body)}}, err(Kind::mismatch)},
        {"absent header", plain, {}, err(Kind::missing_header)},
        {"blank header is missing, not malformed", plain, {{"x-signature", "  \t "}}, err(Kind::missing_header)},
        {"non-ASCII header", plain, {{"x-signature", hex + "\xc3\xa9"}}, err(Kind::malformed, "header value")},
        {"odd hex count", plain, {{"x-signature", hex.substr(1)}}, err(Kind::malformed, "signature encoding")},
        {"31 bytes", plain, {{"x-signature", hex.substr(0, 62)}}, err(Kind::mismatch)},
        {"33 bytes", plain, {{"x-signature", hex + "00"}}, err(Kind::mismatch)},
        {"prefix then hex", prefixed, {{"x-signature", "sha256=" + hex}}, std::nullopt},
        {"prefix in capitals", prefixed, {{"x-signature", "SHA256=" + hex}}, err(Kind::malformed, "signature prefix")},
        {"prefix left out", prefixed, {{"x-signature", hex}}, err(Kind::malformed, "signature prefix")},
        {"base64 under hex", prefixed, {{"x-signature", "sha256=" + b64}}, err(Kind::malformed, "signature encoding")},
        {"good base64", base64, {{"x-signature", b64}}, std::nullopt},
        {"base64 without padding",
         base64,
         {{"x-signature", b64.substr(0, b64.size() - 1)}},
         err(Kind::malformed, "signature encoding")},
        {"timestamp signed", stamped, {{"x-signature", ts_hex}, {"x-timestamp", ts}}, std::nullopt},
        {"body-only MAC with a timestamp header",
         stamped,
         {{"x-signature", hex}, {"x-timestamp", ts}},
         err(Kind::mismatch)},
        {"timestamp header missing", stamped, {{"x-signature", ts_hex}}, err(Kind::missing_header)},
        {"stale timestamp",
         stamped,
         {{"x-signature", openssl_hmac_hex(kSecret, "1767225299." + body)}, {"x-timestamp", "1767225299"}},
         err(Kind::stale)},
        {"timestamp at the tolerance",
         stamped,
         {{"x-signature", openssl_hmac_hex(kSecret, "1767225300." + body)}, {"x-timestamp", "1767225300"}},
         std::nullopt},
        {"unreadable timestamp",
         stamped,
         {{"x-signature", openssl_hmac_hex(kSecret, "soon." + body)}, {"x-timestamp", "soon"}},
         err(Kind::malformed, "timestamp")},
        {"no tolerance: any timestamp text is signed",
         stamped_no_tolerance,
         {{"x-signature", openssl_hmac_hex(kSecret, "soon." + body)}, {"x-timestamp", "soon"}},
         std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // EXPECT rather than ASSERT, so one failing case does not hide the ones after it.
        EXPECT_EQ(check(hook_with(c.spec), c.headers, body), c.expected);
    }
}

// A hook compiled from settings whose header names carry blanks or capitals
// still finds the headers a correctly signing caller sends.
TEST(WebhookSignature, HmacHeaderNamesAsWrittenInTheSettings) {
    // The route is compiled by check_webhook_source here because the names have to be tidied
    // there: verify_hmac passes them on unchanged, and the lookup ignores case but not blanks, so
    // "X-Signature " would find nothing.
    const std::string body = R"({"order":42})";
    const std::string hex = openssl_hmac_hex(kSecret, body);
    const std::string ts = "1767225500";
    const std::string ts_hex = openssl_hmac_hex(kSecret, ts + "." + body);
    struct Case {
        std::string name;
        nlohmann::json signature;
        Headers headers;
    };
    const std::vector<Case> cases = {
        {"trailing blank", test_support::hmac({{"header", "X-Signature "}}), {{"X-Signature", hex}}},
        {"tab before capitals", test_support::hmac({{"header", "\tX-SIGNATURE"}}), {{"x-signature", hex}}},
        {"timestamp header with blanks",
         test_support::hmac({{"timestamp_header", " X-Timestamp "}, {"tolerance_secs", 300}}),
         {{"x-signature", ts_hex}, {"X-Timestamp", ts}}},
    };
    // Answers any reference with the key that signed the headers above.
    const secrets::RefResolver resolve = [](std::string_view) -> std::optional<std::string> { return kSecret; };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        pipeline::model::FlowNode node;
        node.id = "src1";
        node.type = "source";
        node.extra["webhook"] = test_support::hook(c.signature);
        auto route = check_webhook_source(node, "webhook:orders", resolve);
        // Must stop the test on failure, since the next line dereferences the route.
        ASSERT_TRUE(route) << route.error().message;
        EXPECT_EQ(check(*route, c.headers, body), std::nullopt);
    }
}

TEST(WebhookSignature, HmacKeyLongerThanABlock) {
    // SHA-256 works on 64-byte blocks, and HMAC first hashes a longer key down to 32 bytes. A key
    // of 100 bytes takes that path; the other secrets in these tests are short.
    const std::string key(100, 'k');
    const std::string body = "{}";
    EXPECT_EQ(check(hook_with(HmacSha256Signature{.header = "sig"}, key), {{"sig", openssl_hmac_hex(key, body)}}, body),
              std::nullopt);
}

// A call as its sender builds it. The text and the headers are computed on demand, so changing a
// field before headers() gives a call that is still correctly signed, while changing a header
// afterwards breaks the signature.
struct DokuCall {
    std::string client_id = "BRN-1";
    std::string request_id = "req-7";
    std::string timestamp = "2025-12-31T23:58:20Z";  // 100 s before now
    std::string target = "/api/hooks/orders";
    std::string body = R"({"order":{"invoice_number":"INV-1"}})";

    // The body enters only through its SHA-256 digest, and no newline follows the last line; an
    // extra one would change the MAC.
    std::string text() const {
        return "Client-Id:" + client_id + "\nRequest-Id:" + request_id + "\nRequest-Timestamp:" + timestamp +
               "\nRequest-Target:" + target + "\nDigest:" + openssl_sha256_base64(body);
    }
    // Passing another key gives a call that is well formed in every header but signed with the
    // wrong secret.
    Headers headers(const std::string& key = kSecret) const {
        return {{"Client-Id", client_id},
                {"Request-Id", request_id},
                {"Request-Timestamp", timestamp},
                {"Signature", "HMACSHA256=" + openssl_hmac_base64(key, text())}};
    }
};

TEST(WebhookSignature, DokuSchemeMatrix) {
    const DokuCall call;
    // A tolerance is set for the whole table, so each timestamp that gets as far as the check must
    // be readable and recent.
    const DokuSignature spec{.client_id = "BRN-1", .tolerance_secs = 300};
    // Replaces a header after signing, so the signature still covers the old value. The map
    // compares keys with case, so the name must be spelled as in headers(). The id with a trailing
    // space passes because the verifier trims it before rebuilding the text.
    auto with = [&](std::string name, std::string value) {
        Headers h = call.headers();
        h.erase(name);
        if (!value.empty()) h.emplace(name, value);
        return h;
    };
    auto without = [&](std::string name) {
        Headers h = call.headers();
        h.erase(name);
        return h;
    };
    // The digest of an empty body is that of zero bytes, so its line is still part of the signed
    // text.
    DokuCall empty_body = call;
    empty_body.body = "";
    DokuCall stale = call;
    // Five minutes and one second before midnight is 301 s, one more than the tolerance.
    stale.timestamp = "2025-12-31T23:54:59Z";
    DokuCall ms = call;
    // Above the limit for seconds, so it is read as milliseconds and lands 100 s before now. The
    // MAC covers these digits as sent, not the converted value.
    ms.timestamp = "1767225500000";
    struct Case {
        std::string name;
        Headers headers;
        std::string body;
        std::optional<WebhookSignatureError> expected;
    };
    // The bare tag and "###" part ways in decoding: nothing after the tag decodes to zero bytes
    // and mismatches, while three characters are not a multiple of 4 and are malformed.
    const std::vector<Case> cases = {
        {"good", call.headers(), call.body, std::nullopt},
        {"empty body still has a digest line", empty_body.headers(), "", std::nullopt},
        {"timestamp in milliseconds", ms.headers(), call.body, std::nullopt},
        {"client id with a trailing space", with("Client-Id", "BRN-1 "), call.body, std::nullopt},
        {"wrong secret", call.headers("other"), call.body, err(Kind::mismatch)},
        {"body changed", call.headers(), call.body + " ", err(Kind::mismatch)},
        {"other client id", with("Client-Id", "BRN-2"), call.body, err(Kind::client_id_mismatch)},
        {"wrong client id before the missing request id",
         [&] {
             // Two faults at once show the order: the id is compared before the request id is
             // read.
             Headers h = with("Client-Id", "BRN-2");
             h.erase("Request-Id");
             return h;
         }(),
         call.body, err(Kind::client_id_mismatch)},
        {"request id missing", without("Request-Id"), call.body, err(Kind::missing_header)},
        {"signature missing", without("Signature"), call.body, err(Kind::missing_header)},
        {"no tag", with("Signature", openssl_hmac_base64(kSecret, call.text())), call.body,
         err(Kind::malformed, "signature (expected HMACSHA256=<base64>)")},
        {"not base64", with("Signature", "HMACSHA256=###"), call.body,
         err(Kind::malformed, "signature (expected HMACSHA256=<base64>)")},
        {"bare tag passes the form and mismatches", with("Signature", "HMACSHA256="), call.body, err(Kind::mismatch)},
        {"stale", stale.headers(), call.body, err(Kind::stale)},
        {"bare tag with a stale timestamp is stale first",
         [&] {
             // The bare tag decodes without error, so the check goes on to the tolerance, which is
             // applied before the MAC is compared.
             Headers h = stale.headers();
             h.erase("Signature");
             h.emplace("Signature", "HMACSHA256=");
             return h;
         }(),
         call.body, err(Kind::stale)},
        {"unreadable timestamp", with("Request-Timestamp", "yesterday"), call.body, err(Kind::malformed, "timestamp")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(check(hook_with(spec), c.headers, c.body), c.expected);
    }
}

TEST(WebhookSignature, DokuTargetIsThePathCalledOrTheConfiguredOne) {
    DokuCall call;
    // The query is not part of the path the receiver hands over.
    EXPECT_EQ(check(hook_with(DokuSignature{.client_id = "BRN-1"}), call.headers(), call.body), std::nullopt);
    // The call is signed for one path and delivered to another; with no target configured, the
    // path called goes into the text.
    EXPECT_EQ(check(hook_with(DokuSignature{.client_id = "BRN-1"}), call.headers(), call.body, "/api/hooks/other"),
              err(Kind::mismatch));
    // The path handed over stays the default, so this call can pass only if the configured target
    // replaces it.
    call.target = "/notify";
    EXPECT_EQ(
        check(hook_with(DokuSignature{.client_id = "BRN-1", .request_target = "/notify"}), call.headers(), call.body),
        std::nullopt);
    // An empty path has to be signed as "/".
    call.target = "/";
    EXPECT_EQ(check(hook_with(DokuSignature{.client_id = "BRN-1"}), call.headers(), call.body, ""), std::nullopt);
}

// Signs the event and the timestamp joined by "|". The data field is there to show that the rest
// of the body stays outside the MAC.
std::string globaltix_body(const std::string& event, const std::string& ts, const std::string& key = kSecret) {
    return nlohmann::json{{"eventType", event},
                          {"timestamp", ts},
                          {"data", {{"ticket", 9}}},
                          {"signature", openssl_hmac_hex(key, event + "|" + ts)}}
        .dump();
}

TEST(WebhookSignature, GlobaltixSchemeMatrix) {
    const GlobaltixSignature tolerant{.tolerance_secs = 300};
    // No tolerance, so the timestamp may be any text that is not blank.
    const GlobaltixSignature plain{};
    // 420 minutes is seven hours: 07:00:00 local is midnight UTC, exactly now. Read as UTC, the
    // same text lies 25200 s ahead and is stale, as the tolerance counts in both directions.
    const GlobaltixSignature local{.tolerance_secs = 300, .timestamp_utc_offset_minutes = 420};
    struct Case {
        std::string name;
        GlobaltixSignature spec;
        std::string body;
        std::optional<WebhookSignatureError> expected;
    };
    // Fields are checked in the order signature, event, timestamp. The cases for the later fields
    // therefore carry "00", which is valid hex for one byte and lets the check get past the
    // signature.
    const std::vector<Case> cases = {
        {"good", tolerant, globaltix_body("ticket.sold", "2025-12-31T23:58:20Z"), std::nullopt},
        {"exactly 300 s old", tolerant, globaltix_body("ticket.sold", "2025-12-31T23:55:00Z"), std::nullopt},
        {"301 s old", tolerant, globaltix_body("ticket.sold", "2025-12-31T23:54:59Z"), err(Kind::stale)},
        {"local time east of UTC", local, globaltix_body("ticket.sold", "2026-01-01T07:00:00"), std::nullopt},
        {"local time read as UTC would be stale", tolerant, globaltix_body("ticket.sold", "2026-01-01T07:00:00"),
         err(Kind::stale)},
        {"no tolerance: any timestamp text", plain, globaltix_body("ticket.sold", "whenever"), std::nullopt},
        {"unreadable timestamp", tolerant, globaltix_body("ticket.sold", "whenever"),
         err(Kind::malformed, "timestamp")},
        {"wrong secret", tolerant, globaltix_body("ticket.sold", "2025-12-31T23:58:20Z", "other"), err(Kind::mismatch)},
        {"data is not signed", plain,
         [] {
             // The document is altered after signing and must still pass.
             auto b = nlohmann::json::parse(globaltix_body("e", "t"));
             b["data"] = "changed";
             return b.dump();
         }(),
         std::nullopt},
        {"not JSON", plain, "{", err(Kind::malformed, "body")},
        {"an array", plain, "[1]", err(Kind::malformed, "signature field")},
        {"signature not hex", plain, R"({"signature":"zz","eventType":"e","timestamp":"t"})",
         err(Kind::malformed, "signature encoding")},
        {"blank event", plain, R"({"signature":"00","eventType":" ","timestamp":"t"})",
         err(Kind::malformed, "event field")},
        {"numeric timestamp", plain, R"({"signature":"00","eventType":"e","timestamp":1767225600})",
         err(Kind::malformed, "timestamp field")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // No headers are given, since this scheme takes everything from the body.
        EXPECT_EQ(check(hook_with(c.spec), {}, c.body), c.expected);
    }
}

TEST(WebhookSignature, GlobaltixFieldsByPath) {
    const std::string sig = openssl_hmac_hex(kSecret, "paid|t1");
    // The inner list becomes the array ["x", "paid"], so the index 1 in the event path picks
    // "paid".
    const std::string body = nlohmann::json{{"meta", {{"sig", sig}, {"kinds", {"x", "paid"}}}}, {"at", "t1"}}.dump();
    // Shows three spellings of a path: with "$.", with no marker, and with "$" directly before the
    // name. No tolerance is set, so "t1" need not be a time.
    const GlobaltixSignature spec{
        .signature_field = "$.meta.sig", .event_field = "meta.kinds.1", .timestamp_field = "$at"};
    EXPECT_EQ(check(hook_with(spec), {}, body), std::nullopt);
}

TEST(WebhookTimestamp, Forms) {
    struct Case {
        std::string text;
        // None means the text must be refused.
        std::optional<std::int64_t> seconds;
    };
    // 100000000000 is the last number read as seconds, while 1700000000000 is read as
    // milliseconds. The +07:00 text is the same instant as the one in Z, 09:47:11 less seven
    // hours. A leading blank is not trimmed, a bare "+" has no digits, and twenty nines overflow.
    // A time without a zone is refused here and accepted only by check_webhook_timestamp.
    const std::vector<Case> cases = {
        {"1700000000", 1'700'000'000},
        {"+1700000000", 1'700'000'000},
        {"1700000000000", 1'700'000'000},
        {"100000000000", 100'000'000'000},
        {"-5", -5},
        {"2026-11-03T02:47:11Z", 1'793'674'031},
        {"2026-11-03T09:47:11+07:00", 1'793'674'031},
        {"2026-11-03T02:47:11", std::nullopt},
        {" 1700000000", std::nullopt},
        {"99999999999999999999", std::nullopt},
        {"", std::nullopt},
        {"+", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        auto at = parse_webhook_timestamp(c.text);
        // Compares presence first, so the value is read only when both sides have one.
        ASSERT_EQ(at.has_value(), c.seconds.has_value());
        if (at) {
            EXPECT_EQ(at->seconds, *c.seconds);
        }
    }
}

TEST(WebhookTimestamp, LocalTimeShiftsOnlyWithoutAZone) {
    // 480 minutes east takes eight hours off, from 12:33:30 to 04:33:30.
    const auto local = check_webhook_timestamp("2022-10-31T12:33:30", 480);
    ASSERT_TRUE(local);
    EXPECT_EQ(core::format_rfc3339(*local), "2022-10-31T04:33:30Z");
    // The "Z" settles the zone, so the offset must have no effect.
    const auto zoned = check_webhook_timestamp("2022-10-31T12:33:30Z", 480);
    ASSERT_TRUE(zoned);
    EXPECT_EQ(core::format_rfc3339(*zoned), "2022-10-31T12:33:30Z");
    // Only whole seconds are shifted; the half second comes through untouched.
    const auto fraction = check_webhook_timestamp("2025-01-01T12:00:00.5", 420);
    ASSERT_TRUE(fraction);
    EXPECT_EQ(core::format_rfc3339(*fraction), "2025-01-01T05:00:00.500Z");
    // The separator must be a "T"; a blank is refused.
    EXPECT_FALSE(check_webhook_timestamp("2025-01-01 12:00:00", 0));
    // A dot needs at least one digit after it.
    EXPECT_FALSE(check_webhook_timestamp("2025-01-01T12:00:00.", 0));
    // At the end of the range the shift stays an instant; nothing ends.
    EXPECT_TRUE(check_webhook_timestamp("9999-12-31T23:59:59", -600));
}

TEST(WebhookCapture, PrintableFirstValuesOfCapturedHeaders) {
    WebhookRoute hook = hook_with(HmacSha256Signature{.header = "x-sig"});
    // Two of the four names must drop out silently: x-missing was not sent, and x-odd holds bytes
    // above 0x7e.
    hook.capture_headers = {"x-event", "x-missing", "x-odd", "x-twice"};
    // The blanks around "paid" have to survive, unlike in the signature headers, which are
    // trimmed. Of the two x-twice values the first inserted is the one captured.
    const Headers headers = {{"X-Event", " paid "}, {"x-odd", "caf\xc3\xa9"}, {"x-twice", "one"}, {"x-twice", "two"}};
    const auto record = webhook_capture_record(hook, lookup(headers), core::Instant{1'767'225'600, 250'000'000});
    // The key is x-event as configured, though the caller sent X-Event. The 250000000 ns appear as
    // .250, and UTC is written as +00:00.
    EXPECT_EQ(record, (nlohmann::json{{"headers", {{"x-event", " paid "}, {"x-twice", "one"}}},
                                      {"name", "orders"},
                                      {"received_at", "2026-01-01T00:00:00.250+00:00"}}));
}

}  // namespace
}  // namespace kelm::sources::webhook
