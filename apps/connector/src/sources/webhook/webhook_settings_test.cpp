/*
 * Exercises webhook settings in two stages: reading JSON into a WebhookSpec, then running check()
 * on the result. Small helpers turn either stage into a plain string, so most tests are tables of
 * a JSON input and the exact message expected. The hook() and scheme helpers supply a base
 * setting, and each row passes the keys it wants to add or change. The messages are compared in
 * full, so rewording one in the rules or reordering the checks means updating the tables here.
 */
#include "sources/webhook/webhook_settings.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "sources/webhook/webhook_test_support.hpp"

namespace kelm::sources::webhook {
namespace {

using nlohmann::json;
using test_support::doku;
using test_support::globaltix;
using test_support::hmac;
using test_support::hook;

// Gives the reader's message, or a marker that equals no expected message, so a case that reads by
// mistake shows up as a mismatch. Malformed JSON text would throw from json::parse instead of
// reaching the reader.
std::string read_error(std::string_view text) {
    auto r = WebhookSpec::deserialize(json::parse(text));
    return r ? "<read without error>" : r.error().message;
}

// Uses EXPECT because ASSERT needs a function returning void. After a failed read the test is
// already marked as failed and goes on with a default spec, which holds an hmac signature with
// empty strings.
WebhookSpec spec_of(const json& v) {
    auto r = WebhookSpec::deserialize(v);
    EXPECT_TRUE(r) << v.dump() << ": " << (r ? "" : r.error().message);
    return r ? *r : WebhookSpec{};
}

// An empty string means that check() passed. The settings must read without error first, so a row
// with a wrong type belongs in the read tests, not here.
std::string check_message(const json& v) {
    auto r = spec_of(v).check();
    return r ? "" : r.error().message;
}

// Covers the object form with all keys given, keys that are absent or null, and the array form.
TEST(WebhookSpecRead, ReadsEverySchemeAndTheArrayForms) {
    const auto h = spec_of(hook(
        hmac({{"encoding", "base64"}, {"prefix", "sha256="}, {"timestamp_header", "X-Ts"}, {"tolerance_secs", 300}}),
        {{"respond", "on_receipt"},
         {"wait_ms", 500},
         {"max_body_bytes", 1024},
         {"capture_headers", {"X-Req"}},
         {"allow_ips", {"203.0.113.0/24"}},
         {"client_ip_header", "X-Forwarded-For"}}));
    // The signature structs are filled by position, so these expectations depend on the order in
    // which the fields are declared. The header name and the secret come from the hmac() helper,
    // the rest from the keys passed above.
    EXPECT_EQ(h.signature, SignatureSpec(HmacSha256Signature{"X-Signature", "${HOOK_SECRET}", SignatureEncoding::base64,
                                                             "sha256=", "X-Ts", 300}));
    EXPECT_EQ(h.respond, RespondMode::on_receipt);
    // Comparing an optional with a plain value also fails when the optional is empty, so no
    // separate presence test is needed.
    EXPECT_EQ(h.wait_ms, 500u);
    EXPECT_EQ(h.max_body_bytes, 1024u);
    EXPECT_EQ(h.capture_headers, (std::vector<std::string>{"X-Req"}));
    EXPECT_EQ(h.allow_ips, (std::vector<std::string>{"203.0.113.0/24"}));
    EXPECT_EQ(h.client_ip_header, "X-Forwarded-For");

    // Absent and null keys leave the handler's defaults.
    const auto minimal =
        spec_of(hook(doku({{"tolerance_secs", nullptr}}), {{"respond", nullptr}, {"allow_ips", nullptr}}));
    EXPECT_EQ(minimal.signature,
              SignatureSpec(DokuSignature{"BRN-1", "${secret:doku_key}", std::nullopt, std::nullopt}));
    EXPECT_EQ(minimal.respond, std::nullopt);
    EXPECT_EQ(minimal.wait_ms, std::nullopt);
    EXPECT_EQ(minimal.max_body_bytes, std::nullopt);
    EXPECT_TRUE(minimal.allow_ips.empty());

    // The secret keeps its inner spaces, "${ gt_secret }": reading stores the text as written, and
    // the trimming happens in secret_setting_ref. The negative offset shows that this field is
    // signed, unlike the other numbers.
    const auto g = spec_of(hook(globaltix({{"timestamp_utc_offset_minutes", -420}, {"event_field", "type"}})));
    EXPECT_EQ(g.signature, SignatureSpec(GlobaltixSignature{"${ gt_secret }", std::nullopt, "type", std::nullopt,
                                                            std::nullopt, -420}));

    // Values are matched to fields by position. Outside, the signature comes first, then
    // `respond`, then 10 as `wait_ms`; inside, the scheme word comes first, then "${S}" as
    // `secret` and "sig" as `signature_field`. Trailing fields left out stay absent.
    const auto arrays = spec_of(json::parse(R"([["globaltix","${S}","sig"],"on_done",10])"));
    EXPECT_EQ(arrays.signature,
              SignatureSpec(GlobaltixSignature{"${S}", "sig", std::nullopt, std::nullopt, std::nullopt, std::nullopt}));
    EXPECT_EQ(arrays.respond, RespondMode::on_done);
    EXPECT_EQ(arrays.wait_ms, 10u);
}

TEST(WebhookSpecRead, RefusesUnknownKeysWordsAndShapes) {
    struct Case {
        std::string_view json_in;
        std::string_view message;
    };
    // Nested failures carry the path of the value, by key in the object form
    // ("signature.encoding") and by index in the array form ("[0]"). Enum words are
    // case-sensitive, so "HEX" is refused. The array rows go one past the end: WebhookSpec has 7
    // fields and gets 8 values, while doku takes the scheme plus 4 fields, so 5, and gets 6.
    const Case cases[] = {
        {R"({"signature":{"scheme":"doku","client_id":"c","secret":"${S}","header":"X"}})",
         "signature: unknown field `header`, expected one of `client_id`, `secret`, `request_target`, "
         "`tolerance_secs`"},
        {R"({"signature":{"scheme":"hmac_sha256","header":"X","secret":"${S}"},"wait":5})",
         "unknown field `wait`, expected one of `signature`, `respond`, `wait_ms`, `max_body_bytes`, "
         "`capture_headers`, `allow_ips`, `client_ip_header`"},
        {R"({"respond":"on_done"})", "missing field `signature`"},
        {R"({"signature":{"header":"X","secret":"${S}"}})", "signature: missing field `scheme`"},
        {R"({"signature":{"scheme":"hmac_sha256","secret":"${S}"}})", "signature: missing field `header`"},
        {R"({"signature":{"scheme":"stripe","secret":"${S}"}})",
         "signature: unknown variant `stripe`, expected one of `hmac_sha256`, `doku`, `globaltix`"},
        {R"({"signature":{"scheme":"hmac_sha256","header":"X","secret":"${S}","encoding":"HEX"}})",
         "signature.encoding: unknown variant `HEX`, expected `hex` or `base64`"},
        {R"({"signature":{"scheme":"doku","client_id":"c","secret":"${S}"},"respond":"later"})",
         "respond: unknown variant `later`, expected `on_done` or `on_receipt`"},
        {R"({"signature":{"scheme":"doku","client_id":"c","secret":"${S}"},"wait_ms":-1})",
         "wait_ms: invalid value: integer `-1`, expected u64"},
        {R"({"signature":{"scheme":"doku","client_id":"c","secret":"${S}"},"max_body_bytes":1.5})",
         "max_body_bytes: invalid type: floating point `1.5`, expected u64"},
        {R"({"signature":{"scheme":"globaltix","secret":"${S}","timestamp_utc_offset_minutes":"60"}})",
         "signature.timestamp_utc_offset_minutes: invalid type: string \"60\", expected i32"},
        {R"({"signature":{"scheme":"doku","client_id":"c","secret":"${S}"},"capture_headers":"X-A"})",
         "capture_headers: invalid type: string \"X-A\", expected a sequence"},
        {R"([["doku","c","${S}"],"on_done",1,2,[],[],null,"extra"])",
         "invalid length 8, expected fewer elements in array"},
        {R"([["doku","c","${S}",null,null,"extra"]])", "[0]: invalid length 6, expected fewer elements in array"},
        {R"([])", "invalid length 0, expected struct WebhookSpec with 7 elements"},
    };
    // EXPECT lets the remaining rows run after a mismatch, and the streamed input tells which row
    // failed.
    for (const auto& c : cases) EXPECT_EQ(read_error(c.json_in), c.message) << c.json_in;
}

// The accepting side of each bound; the next test has the values one step outside, such as 120001
// and -841.
TEST(WebhookSpecCheck, LimitsAtTheirEdgesPass) {
    std::vector<std::string> headers;
    // 16 names and, below, 64 addresses: exactly kMaxCaptureHeaders and kMaxAllowIps, so raising
    // or lowering either constant calls for new numbers here.
    for (int i = 0; i < 16; ++i) headers.push_back("X-H" + std::to_string(i));
    std::vector<std::string> ips;
    for (int i = 0; i < 64; ++i) ips.push_back("10.0.0." + std::to_string(i));
    // Replaces the last address instead of adding one, so the count stays at 64 while an IPv6
    // range is parsed as well.
    ips.back() = "2001:db8::/32";
    // Besides the numeric edges, these rows show that a header name with spaces around it passes,
    // that a body path may be dotted, and that a secret may be a longer secret reference or a
    // lower-case variable name with spaces inside the braces.
    const json cases[] = {
        hook(hmac(), {{"wait_ms", 120000}, {"max_body_bytes", 16777216}}),
        hook(hmac(), {{"wait_ms", 1}, {"max_body_bytes", 1}}),
        hook(hmac(), {{"capture_headers", headers}, {"allow_ips", ips}, {"client_ip_header", " X-Real-IP "}}),
        hook(hmac({{"timestamp_header", "X-Ts"}, {"tolerance_secs", 1}, {"prefix", "v1="}})),
        hook(doku({{"request_target", "/hooks/doku"}, {"tolerance_secs", 60}})),
        hook(globaltix({{"timestamp_utc_offset_minutes", -840}})),
        hook(globaltix({{"timestamp_utc_offset_minutes", 840}, {"signature_field", "data.sig"}})),
        hook(hmac({{"secret", "${secret:vault:hooks#erp}"}})),
        hook(hmac({{"secret", "${ lower_case_env }"}})),
    };
    for (const auto& c : cases) EXPECT_EQ(check_message(c), "") << c.dump();
}

// Rows with two bad settings fix the order of the checks. A `wait_ms` of 120001 beside a
// `max_body_bytes` of 0 reports the wait, and 17 headers beside 65 addresses report the headers.
// The same holds inside a scheme: for hmac a bad timestamp header is reported before an empty
// prefix, and for doku a zero tolerance before a blank client id. Moving a check changes which
// message these rows get.
TEST(WebhookSpecCheck, RefusalsInCheckOrder) {
    const std::string secret_form =
        "`signature.secret` must be an environment reference like \"${DOKU_SECRET_KEY}\" or a secret reference like "
        "\"${secret:doku_key}\": the secret itself is never stored in the flow";
    // The entries are equal and valid on their own, so nothing but the count can refuse them. It
    // also shows that repeats count towards the limit, although captured_headers() would later
    // merge them.
    std::vector<std::string> seventeen(17, "X-A");
    std::vector<std::string> sixty_five(65, "10.0.0.1");
    struct Case {
        // Inside Case this member hides the hook() helper; the rows below stand outside the struct
        // and still call the helper.
        json hook;
        std::string message;
    };
    // The secret rows each break the form differently: no braces at all, a space before "${", two
    // references in one setting, a ':' or '-' that a variable name cannot hold, nothing between
    // the braces, and a "secret:" text that does not parse as a reference. They are otherwise
    // valid, because the secret is checked last and an earlier failure would hide it.
    const Case cases[] = {
        {hook(hmac(), {{"wait_ms", 120001}, {"max_body_bytes", 0}}), "`wait_ms` must be between 1 and 120000"},
        {hook(hmac(), {{"wait_ms", 0}}), "`wait_ms` must be between 1 and 120000"},
        {hook(hmac(), {{"max_body_bytes", 16777217}}), "`max_body_bytes` must be between 1 and 16777216"},
        {hook(hmac(), {{"max_body_bytes", 0}}), "`max_body_bytes` must be between 1 and 16777216"},
        {hook(hmac(), {{"capture_headers", seventeen}, {"allow_ips", sixty_five}}),
         "`capture_headers` lists more than 16 headers"},
        {hook(hmac(), {{"allow_ips", sixty_five}}), "`allow_ips` lists more than 64 entries"},
        {hook(hmac(), {{"allow_ips", {"10.0.0.1", "10.0.0.0/33"}}}),
         "`allow_ips` entry '10.0.0.0/33' is not an IP address or CIDR range (like 203.0.113.7 or 203.0.113.0/24)"},
        {hook(hmac(), {{"allow_ips", {"example.com"}}}),
         "`allow_ips` entry 'example.com' is not an IP address or CIDR range (like 203.0.113.7 or 203.0.113.0/24)"},
        {hook(hmac(), {{"client_ip_header", "X-Forwarded-For"}, {"capture_headers", {"bad header"}}}),
         "`client_ip_header` needs `allow_ips`"},
        {hook(hmac(), {{"capture_headers", {"X-Ok", "bad header"}}}),
         "`capture_headers` 'bad header' is not a valid HTTP header name"},
        {hook(hmac(), {{"allow_ips", {"::1"}}, {"client_ip_header", "X:For"}}),
         "`client_ip_header` 'X:For' is not a valid HTTP header name"},
        {hook(hmac({{"header", ""}})), "`signature.header` '' is not a valid HTTP header name"},
        {hook(hmac({{"timestamp_header", "X Ts"}, {"prefix", ""}})),
         "`signature.timestamp_header` 'X Ts' is not a valid HTTP header name"},
        {hook(hmac({{"prefix", ""}, {"tolerance_secs", 0}})), "`signature.prefix` is empty: remove it"},
        {hook(hmac({{"tolerance_secs", 0}})), "`signature.tolerance_secs` needs `signature.timestamp_header`"},
        {hook(hmac({{"tolerance_secs", 0}, {"timestamp_header", "X-Ts"}})),
         "`signature.tolerance_secs` must be at least 1"},
        {hook(doku({{"tolerance_secs", 0}, {"client_id", " "}})), "`signature.tolerance_secs` must be at least 1"},
        {hook(doku({{"client_id", " "}})), "`signature.client_id` is required for the doku scheme"},
        {hook(doku({{"request_target", ""}})), "`signature.request_target` must be a path starting with '/'"},
        {hook(doku({{"request_target", "hooks/doku"}})), "`signature.request_target` must be a path starting with '/'"},
        {hook(globaltix({{"tolerance_secs", 0}})), "`signature.tolerance_secs` must be at least 1"},
        {hook(globaltix({{"signature_field", " "}})),
         "`signature.signature_field` is empty: remove it or give a path like `eventType`"},
        {hook(globaltix({{"event_field", "  "}})),
         "`signature.event_field` is empty: remove it or give a path like `eventType`"},
        {hook(globaltix({{"timestamp_field", ""}, {"timestamp_utc_offset_minutes", 900}})),
         "`signature.timestamp_field` is empty: remove it or give a path like `eventType`"},
        {hook(globaltix({{"timestamp_utc_offset_minutes", -841}})),
         "`signature.timestamp_utc_offset_minutes` must be between -840 and 840"},
        {hook(hmac({{"secret", "plain-secret"}})), secret_form},
        {hook(hmac({{"secret", " ${HOOK_SECRET}"}})), secret_form},
        {hook(hmac({{"secret", "${A}${B}"}})), secret_form},
        {hook(hmac({{"secret", "${var:HOOK}"}})), secret_form},
        {hook(hmac({{"secret", "${HOOK-SECRET}"}})), secret_form},
        {hook(doku({{"secret", "${}"}})), secret_form},
        {hook(globaltix({{"secret", "${secret:local:k#f}"}})), secret_form},
    };
    for (const auto& c : cases) EXPECT_EQ(check_message(c.hook), c.message) << c.hook.dump();
}

// Works on specs that were read but not checked.
TEST(WebhookSpec, CapturedHeadersAreLowerCaseSortedAndDistinct) {
    // Outside the doku scheme nothing is added, so no configured names means an empty list.
    EXPECT_TRUE(spec_of(hook(hmac())).captured_headers().empty());
    EXPECT_EQ(spec_of(hook(doku())).captured_headers(),
              (std::vector<std::string>{"client-id", "request-id", "request-timestamp"}));
    // Three configured names plus the three of the scheme make six. " X-Trace " and "x-trace"
    // become one, and "Client-Id" merges with the scheme's own, which leaves four.
    EXPECT_EQ(spec_of(hook(doku(), {{"capture_headers", {" X-Trace ", "Client-Id", "x-trace"}}})).captured_headers(),
              (std::vector<std::string>{"client-id", "request-id", "request-timestamp", "x-trace"}));
}

}  // namespace
}  // namespace kelm::sources::webhook
