/*
 * Checks what a webhook source is refused for, in which order, and what a valid one becomes. Small
 * builders wrap a JSON setting in a flow node and resolve secrets from a fixed table, so no test
 * touches the real environment. Most tests walk a table of cases: refusals are compared as whole
 * texts, since the message is what a user gets to see, while accepted hooks are opened up to look
 * at their names, networks and secret. Network parsing and the secret error are also tested
 * directly.
 */
#include "sources/webhook/webhook_check.hpp"

#include <map>
#include <optional>
#include <variant>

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

// The value behind HOOK_SECRET. It is distinctive on purpose of the leak test below, which
// searches each outcome for it.
constexpr std::string_view kSecretValue = "s3cr3t-value";

// The stand-in for the environment and the secret store.
secrets::RefResolver table_resolver() {
    // Static, so the lambda needs no capture and the table outlives every copy of the resolver.
    // The transparent comparator lets find take a string_view without building a string.
    // EMPTY_SECRET is present but empty, which must be refused like a name that is not there.
    static const std::map<std::string, std::string, std::less<>> table = {
        {"HOOK_SECRET", std::string(kSecretValue)},
        {"EMPTY_SECRET", ""},
        {"secret:doku_key", "doku-value"},
        {"gt_secret", "globaltix-value"},
    };
    return [](std::string_view ref) -> std::optional<std::string> {
        const auto it = table.find(ref);
        if (it == table.end()) return std::nullopt;
        return it->second;
    };
}

// The setting goes under the `webhook` key of `extra`, where the check looks for it. The hook's
// name is not part of the node: it comes from the `match` passed beside it.
pipeline::model::FlowNode source(const json& webhook) {
    pipeline::model::FlowNode n;
    n.id = "src1";
    n.type = "source";
    n.extra["webhook"] = webhook;
    return n;
}

// Folds success and refusal into one string, so a table can hold `ok` or the exact message in the
// same column. The default match is valid, which leaves the setting as the only possible cause of
// a refusal.
std::string outcome(const json& webhook, std::string_view match = "webhook:orders") {
    auto r = check_webhook_source(source(webhook), match, table_resolver());
    return r ? "ok" : r.error().message;
}

// Builds numbered entries for the count limits: strings(3, "X-H") gives X-H0, X-H1 and X-H2. With
// the stem `10.0.0.` the entries are valid addresses as long as the count stays at 256 or below.
json strings(std::size_t count, const std::string& stem) {
    json out = json::array();
    for (std::size_t i = 0; i < count; ++i) out.push_back(stem + std::to_string(i));
    return out;
}

// Ends inside the open quote; each case adds the match it used and the closing `')`.
const std::string kNaming =
    "a webhook source needs `match` `webhook:{name}` (name: letters, digits, '-', '_', '.'; got '";
// One text for every malformed reference. It does not quote what was written, so a literal secret
// stays out of the message.
const std::string kSecretForm =
    "`signature.secret` must be an environment reference like \"${DOKU_SECRET_KEY}\" or a secret reference like "
    "\"${secret:doku_key}\": the secret itself is never stored in the flow";
// The two halves go around the offending entry, which proves that the message names that entry and
// not merely the list.
const std::string kBadEntry = "`allow_ips` entry '";
const std::string kBadEntryEnd = "' is not an IP address or CIDR range (like 203.0.113.7 or 203.0.113.0/24)";

TEST(WebhookSourceCheck, NameComesFromTheMatch) {
    // 64 characters, the longest name accepted; the case that adds an `x` makes 65 and is refused.
    const std::string longest = "a" + std::string(63, '9');
    struct Case {
        std::string match;
        std::string outcome;
    };
    // The refused matches cover both halves of the rule: a wrong or missing prefix (`hook:orders`,
    // `webhook`, `*`, a capital W) and a bad name after a good prefix (empty, leading dot, second
    // colon, blank).
    const Case cases[] = {
        {"webhook:orders", "ok"},
        {"webhook:Pay_ments-1.v2", "ok"},
        {"webhook:" + longest, "ok"},
        {"webhook:" + longest + "x", kNaming + "webhook:" + longest + "x')"},
        {"webhook:.hidden", kNaming + "webhook:.hidden')"},
        {"webhook", kNaming + "webhook')"},
        {"webhook:", kNaming + "webhook:')"},
        {"webhook:a:b", kNaming + "webhook:a:b')"},
        {"webhook:a b", kNaming + "webhook:a b')"},
        {"Webhook:orders", kNaming + "Webhook:orders')"},
        {"hook:orders", kNaming + "hook:orders')"},
        {"*", kNaming + "*')"},
    };
    for (const auto& c : cases) EXPECT_EQ(outcome(hook(hmac()), c.match), c.outcome) << c.match;
}

// One rule broken per case; several broken at once show which comes first.
TEST(WebhookSourceCheck, RefusalsInCheckOrder) {
    // Texts shared by several cases. The tolerance floor is the same for all three schemes, so one
    // string serves them all.
    const std::string no_ts = "`signature.tolerance_secs` needs `signature.timestamp_header`";
    const std::string tolerance = "`signature.tolerance_secs` must be at least 1";
    const std::string offset = "`signature.timestamp_utc_offset_minutes` must be between -840 and 840";
    json third_bad = strings(65, "10.0.0.");
    // The list now breaks two rules: 65 entries are one over the limit, and 300 does not fit an
    // address byte. The expected message names the entry, which pins that parsing comes before
    // counting.
    third_bad[2] = "10.0.0.300";
    struct Case {
        const char* what;
        json webhook;
        std::string outcome;
    };
    // The rows follow the order of the check itself: reading, secret, scheme, limits, capture
    // headers, networks, client address header. Limits are tried on both sides of each edge, such
    // as 120000 and 120001 for `wait_ms`. A row with two faults pins which is reported: swapping
    // two checks in the code changes its message, so such a row should be changed only when the
    // order is meant to change.
    const Case cases[] = {
        {"a good hook", hook(hmac()), "ok"},
        {"no signature", json{{"wait_ms", 10}}, "invalid `webhook`: missing field `signature`"},
        {"unknown key", hook(hmac(), {{"wait", 5}}),
         "invalid `webhook`: unknown field `wait`, expected one of `signature`, `respond`, `wait_ms`, "
         "`max_body_bytes`, `capture_headers`, `allow_ips`, `client_ip_header`"},
        {"nested reader error keeps its path", hook(hmac({{"tolerance_secs", "5"}})),
         "invalid `webhook`: signature.tolerance_secs: invalid type: string \"5\", expected u64"},

        // The secret's form, then its value.
        {"literal secret", hook(hmac({{"secret", "hunter2"}})), kSecretForm},
        {"text around the reference", hook(hmac({{"secret", " ${HOOK_SECRET}"}})), kSecretForm},
        {"empty reference", hook(hmac({{"secret", "${}"}})), kSecretForm},
        {"blank reference", hook(hmac({{"secret", "${   }"}})), kSecretForm},
        {"dash in variable name", hook(hmac({{"secret", "${HOOK-SECRET}"}})), kSecretForm},
        {"two references", hook(hmac({{"secret", "${A}${B}"}})), kSecretForm},
        {"secret name with ..", hook(hmac({{"secret", "${secret:a/../b}"}})), kSecretForm},
        {"secret name with a blank", hook(hmac({{"secret", "${secret:a b}"}})), kSecretForm},
        {"blanks around the name", hook(hmac({{"secret", "${ HOOK_SECRET }"}})), "ok"},
        {"unset variable", hook(hmac({{"secret", "${UNSET_SECRET}"}})),
         "environment variable UNSET_SECRET (the webhook secret) is not set or empty"},
        {"empty variable", hook(hmac({{"secret", "${ EMPTY_SECRET }"}})),
         "environment variable EMPTY_SECRET (the webhook secret) is not set or empty"},
        {"unknown secret", hook(doku({{"secret", "${secret:vault:erp#key}"}})),
         "secret reference ${secret:vault:erp#key} (the webhook secret) could not be resolved or is empty "
         "(`kelm-loom secret list`, or the `secrets.vault` settings)"},
        // The value is judged before the scheme's rules.
        {"unset variable before a bad header", hook(hmac({{"secret", "${UNSET_SECRET}"}, {"header", "X Sig"}})),
         "environment variable UNSET_SECRET (the webhook secret) is not set or empty"},

        // hmac_sha256
        {"header with a blank", hook(hmac({{"header", "X Sig"}})),
         "`signature.header` 'X Sig' is not a valid HTTP header name"},
        {"bad timestamp header", hook(hmac({{"timestamp_header", "X:Ts"}})),
         "`signature.timestamp_header` 'X:Ts' is not a valid HTTP header name"},
        {"tolerance without timestamp header", hook(hmac({{"tolerance_secs", 300}})), no_ts},
        {"missing timestamp header named before an empty prefix", hook(hmac({{"tolerance_secs", 300}, {"prefix", ""}})),
         no_ts},
        {"empty prefix", hook(hmac({{"prefix", ""}})), "`signature.prefix` is empty: remove it"},
        {"blank prefix passes", hook(hmac({{"prefix", " "}})), "ok"},
        {"empty prefix before tolerance 0",
         hook(hmac({{"prefix", ""}, {"timestamp_header", "X-Ts"}, {"tolerance_secs", 0}})),
         "`signature.prefix` is empty: remove it"},
        {"hmac tolerance 0", hook(hmac({{"timestamp_header", "X-Ts"}, {"tolerance_secs", 0}})), tolerance},
        {"hmac tolerance 1", hook(hmac({{"timestamp_header", "X-Ts"}, {"tolerance_secs", 1}})), "ok"},

        // doku
        {"blank client id", hook(doku({{"client_id", "   "}})),
         "`signature.client_id` is required for the doku scheme"},
        {"relative request target", hook(doku({{"request_target", "notify"}})),
         "`signature.request_target` must be a path starting with '/'"},
        {"empty request target", hook(doku({{"request_target", ""}})),
         "`signature.request_target` must be a path starting with '/'"},
        {"request target is not trimmed", hook(doku({{"request_target", " /notify"}})),
         "`signature.request_target` must be a path starting with '/'"},
        {"bad target before tolerance 0", hook(doku({{"request_target", "x"}, {"tolerance_secs", 0}})),
         "`signature.request_target` must be a path starting with '/'"},
        {"doku tolerance 0", hook(doku({{"tolerance_secs", 0}})), tolerance},
        {"doku tolerance 1", hook(doku({{"tolerance_secs", 1}, {"request_target", "/notify"}})), "ok"},

        // globaltix
        {"blank signature field", hook(globaltix({{"signature_field", " "}, {"event_field", ""}})),
         "`signature.signature_field` is empty: remove it or give a path like `eventType`"},
        {"empty event field", hook(globaltix({{"event_field", ""}, {"timestamp_field", ""}})),
         "`signature.event_field` is empty: remove it or give a path like `eventType`"},
        {"empty timestamp field", hook(globaltix({{"timestamp_field", "\t"}})),
         "`signature.timestamp_field` is empty: remove it or give a path like `eventType`"},
        {"offset 840", hook(globaltix({{"timestamp_utc_offset_minutes", 840}})), "ok"},
        {"offset -840", hook(globaltix({{"timestamp_utc_offset_minutes", -840}})), "ok"},
        {"offset 841", hook(globaltix({{"timestamp_utc_offset_minutes", 841}})), offset},
        {"offset -841 before tolerance 0",
         hook(globaltix({{"timestamp_utc_offset_minutes", -841}, {"tolerance_secs", 0}})), offset},
        {"globaltix tolerance 0", hook(globaltix({{"tolerance_secs", 0}})), tolerance},
        {"globaltix tolerance 1", hook(globaltix({{"tolerance_secs", 1}})), "ok"},

        // Limits
        {"scheme before wait_ms", hook(hmac({{"prefix", ""}}), {{"wait_ms", 0}}),
         "`signature.prefix` is empty: remove it"},
        {"wait_ms 0", hook(hmac(), {{"wait_ms", 0}}), "`wait_ms` must be between 1 and 120000"},
        {"wait_ms 120001", hook(hmac(), {{"wait_ms", 120001}}), "`wait_ms` must be between 1 and 120000"},
        {"wait_ms 1", hook(hmac(), {{"wait_ms", 1}}), "ok"},
        {"wait_ms 120000", hook(hmac(), {{"wait_ms", 120000}}), "ok"},
        {"wait_ms before max_body_bytes", hook(hmac(), {{"wait_ms", 0}, {"max_body_bytes", 0}}),
         "`wait_ms` must be between 1 and 120000"},
        {"max_body_bytes 0", hook(hmac(), {{"max_body_bytes", 0}}), "`max_body_bytes` must be between 1 and 16777216"},
        {"max_body_bytes 16777217", hook(hmac(), {{"max_body_bytes", 16777217}}),
         "`max_body_bytes` must be between 1 and 16777216"},
        {"max_body_bytes 16777216", hook(hmac(), {{"max_body_bytes", 16777216}}), "ok"},
        {"max_body_bytes before capture headers", hook(hmac(), {{"max_body_bytes", 0}, {"capture_headers", {"a b"}}}),
         "`max_body_bytes` must be between 1 and 16777216"},

        // Capture headers
        {"16 capture headers", hook(hmac(), {{"capture_headers", strings(16, "X-H")}}), "ok"},
        {"17 capture headers, repeats counted",
         hook(hmac(), {{"capture_headers", json{"X-A", "X-A", "X-A", "X-A", "X-A", "X-A", "X-A", "X-A", "X-A", "X-A",
                                                "X-A", "X-A", "X-A", "X-A", "X-A", "X-A", "X-A"}}}),
         "`capture_headers` lists more than 16 headers"},
        {"count before names", hook(hmac(), {{"capture_headers", strings(17, "bad header ")}}),
         "`capture_headers` lists more than 16 headers"},
        {"bad capture header", hook(hmac(), {{"capture_headers", {"X-A", "X B", "X:C"}}}),
         "`capture_headers` 'X B' is not a valid HTTP header name"},
        {"capture headers before allow_ips", hook(hmac(), {{"capture_headers", {"X B"}}, {"allow_ips", {"nope"}}}),
         "`capture_headers` 'X B' is not a valid HTTP header name"},

        // Allowed networks
        {"bad entry", hook(hmac(), {{"allow_ips", {"10.0.0.1", "10.0.0.0/33"}}}),
         kBadEntry + "10.0.0.0/33" + kBadEntryEnd},
        {"64 entries", hook(hmac(), {{"allow_ips", strings(64, "10.0.0.")}}), "ok"},
        {"65 entries", hook(hmac(), {{"allow_ips", strings(65, "10.0.0.")}}), "`allow_ips` lists more than 64 entries"},
        {"65 entries, the third malformed", hook(hmac(), {{"allow_ips", third_bad}}),
         kBadEntry + "10.0.0.300" + kBadEntryEnd},

        // Client address header
        {"client_ip_header without allow_ips", hook(hmac(), {{"client_ip_header", "X-Forwarded-For"}}),
         "`client_ip_header` needs `allow_ips`"},
        {"client_ip_header with empty allow_ips",
         hook(hmac(), {{"client_ip_header", "X-Forwarded-For"}, {"allow_ips", json::array()}}),
         "`client_ip_header` needs `allow_ips`"},
        {"bad client_ip_header named first", hook(hmac(), {{"client_ip_header", "X Forwarded"}}),
         "`client_ip_header` 'X Forwarded' is not a valid HTTP header name"},
        {"client_ip_header with allow_ips",
         hook(hmac(), {{"client_ip_header", "X-Forwarded-For"}, {"allow_ips", {"203.0.113.0/24"}}}), "ok"},
    };
    for (const auto& c : cases) {
        const std::string message = outcome(c.webhook);
        // Compares the whole text, so a change of wording in the reader or in the rules shows up
        // here as well.
        EXPECT_EQ(message, c.outcome) << c.what;
        // No outcome may contain the resolved secret, including those where it was resolved first
        // and a later rule then failed.
        EXPECT_EQ(message.find(kSecretValue), std::string::npos) << c.what;
    }
}

TEST(WebhookSourceCheck, RouteHoldsWhatTheReceiverNeeds) {
    // Written untidily on purpose: blanks inside the reference and around header names, mixed
    // case, a repeated header and an address with host bits set. The expectations below show which
    // of these are tidied and which are kept.
    const json webhook = hook(doku({{"secret", "${ secret:doku_key }"}}),
                              {{"wait_ms", 500},
                               {"max_body_bytes", 2048},
                               {"capture_headers", {" X-Trace ", "CLIENT-ID", "x-trace", "Accept"}},
                               {"allow_ips", {"10.0.0.5/8", "::1"}},
                               {"client_ip_header", " X-Real-IP "}});
    // A dot is allowed inside a name, though not at its start, so `pay.v2` passes.
    auto route = check_webhook_source(source(webhook), "webhook:pay.v2", table_resolver());
    // Asserts rather than expects, because the lines below dereference the result.
    ASSERT_TRUE(route) << route.error().message;
    EXPECT_EQ(route->wait_ms, 500u);
    EXPECT_EQ(route->max_body_bytes, 2048u);
    EXPECT_EQ(route->name, "pay.v2");
    EXPECT_EQ(route->source_id, "src1");
    // The blanks inside `${ secret:doku_key }` are dropped before the lookup; the table has no key
    // with blanks, so an untrimmed reference would find nothing.
    EXPECT_EQ(route->secret, "doku-value");
    // The four entries written shrink to three, because ` X-Trace ` and `x-trace` are one header
    // once trimmed and put in lower case. `request-id` and `request-timestamp` are not in the
    // setting: captured_headers adds them for this doku hook. The result is sorted, so the order
    // written is lost.
    EXPECT_EQ(route->capture_headers,
              (std::vector<std::string>{"accept", "client-id", "request-id", "request-timestamp", "x-trace"}));
    // Guards the indexing below; the networks keep the order of `allow_ips`.
    ASSERT_EQ(route->allowed_networks.size(), 2u);
    EXPECT_TRUE(route->allowed_networks[0].address.v4);
    EXPECT_EQ(route->allowed_networks[0].address.bytes[3], 5);  // host bits kept
    EXPECT_EQ(route->allowed_networks[0].prefix, 8);
    EXPECT_FALSE(route->allowed_networks[1].address.v4);
    // `::1` has no slash, so all 128 bits must match.
    EXPECT_EQ(route->allowed_networks[1].prefix, 128);
    EXPECT_EQ(route->spec.client_ip_header, "x-real-ip");  // the name the receiver looks up
    EXPECT_EQ(route->spec.wait_ms, 500u);

    // Without a resolver nothing resolves.
    auto unresolved = check_webhook_source(source(webhook), "webhook:pay.v2", {});
    // The check tests the resolver before calling it, so an empty one ends in an ordinary refusal
    // and not in an exception. The message shows the reference without the blanks it was written
    // with.
    ASSERT_FALSE(unresolved);
    EXPECT_EQ(unresolved.error().message,
              "secret reference ${secret:doku_key} (the webhook secret) could not be resolved or is empty "
              "(`kelm-loom secret list`, or the `secrets.vault` settings)");
}

// The receiver looks each configured header up by the name the compiled hook
// holds: blanks around it would make it match no header a caller can send.
TEST(WebhookSourceCheck, HeaderNamesAreKeptTrimmedInLowerCase) {
    // Holds the names expected after the check. An empty optional means the hook did not set that
    // header, and it must then stay unset.
    struct Case {
        const char* what;
        json webhook;
        std::string header;
        std::optional<std::string> timestamp_header;
        std::optional<std::string> client_ip_header;
    };
    // Rows that set `client_ip_header` also need an `allow_ips` entry, or the check would refuse
    // them before a name could be compared. The tab in the third row shows that trimming covers
    // more than spaces.
    const Case cases[] = {
        {"already normal", hook(hmac({{"header", "x-signature"}})), "x-signature", std::nullopt, std::nullopt},
        {"trailing blank", hook(hmac({{"header", "X-Signature "}})), "x-signature", std::nullopt, std::nullopt},
        {"tab and blanks around, capitals",
         hook(hmac({{"header", "\t X-HUB-Signature-256  "}, {"timestamp_header", " X-Timestamp"}})),
         "x-hub-signature-256", "x-timestamp", std::nullopt},
        {"client address header", hook(hmac(), {{"client_ip_header", "X-Forwarded-For "}, {"allow_ips", {"::1"}}}),
         "x-signature", std::nullopt, "x-forwarded-for"},
        {"all three",
         hook(hmac({{"header", " Sig"}, {"timestamp_header", "TS "}}),
              {{"client_ip_header", " XFF"}, {"allow_ips", {"10.0.0.0/8"}}}),
         "sig", "ts", "xff"},
    };
    for (const auto& c : cases) {
        auto route = check_webhook_source(source(c.webhook), "webhook:orders", table_resolver());
        // The case label goes into the message, since a failed assert ends the whole loop and the
        // later rows do not run.
        ASSERT_TRUE(route) << c.what << ": " << route.error().message;
        // Every row is built with hmac(), so this alternative must be the active one; the assert
        // keeps a null pointer from being dereferenced below.
        const auto* signature = std::get_if<HmacSha256Signature>(&route->spec.signature);
        ASSERT_NE(signature, nullptr) << c.what;
        EXPECT_EQ(signature->header, c.header) << c.what;
        // Compares optional with optional, so a header that appears from nowhere fails as surely
        // as a wrong name.
        EXPECT_EQ(signature->timestamp_header, c.timestamp_header) << c.what;
        EXPECT_EQ(route->spec.client_ip_header, c.client_ip_header) << c.what;
    }
}

TEST(WebhookSourceCheck, ParsesAllowedNetworks) {
    // `v4` and `prefix` have defaults because a refused entry has neither; they are compared only
    // for entries that parse.
    struct Case {
        const char* entry;
        bool parses;
        bool v4 = false;
        int prefix = 0;
    };
    const Case cases[] = {
        {"10.0.0.1", true, true, 32},
        {"10.0.0.0/8", true, true, 8},
        {"::1", true, false, 128},
        {"2001:db8::/32", true, false, 32},
        {"::ffff:10.0.0.1/24", true, true, 24},  // mapped: an IPv4 network
        {"::ffff:10.0.0.1", true, true, 32},
        {" 10.0.0.0 / 16 ", true, true, 16},
        {"10.0.0.0/+16", true, true, 16},
        {"10.0.0.0/016", true, true, 16},
        {"0.0.0.0/0", true, true, 0},
        {"2001:db8::/128", true, false, 128},
        {"10.0.0.0/33", false},
        {"::ffff:10.0.0.1/40", false},
        {"2001:db8::/129", false},
        {"10.0.0.0/", false},
        {"10.0.0.0/-1", false},
        {"10.0.0.0/+", false},
        {"10.0.0.0/8/8", false},
        {"10.0.0.0/1x", false},
        {"10.0.0.0/256", false},
        {"10.0.0.0/00000000000000000008", true, true, 8},
        {"10.0.0", false},
        {"[::1]", false},
        {"fe80::1%eth0", false},
        {"host.example", false},
        {"", false},
        {"/8", false},
    };
    for (const auto& c : cases) {
        const auto network = parse_ip_network(c.entry);
        // An assert, so that the loop never goes on to read a network that is not there.
        ASSERT_EQ(network.has_value(), c.parses) << c.entry;
        if (!network) continue;
        EXPECT_EQ(network->address.v4, c.v4) << c.entry;
        EXPECT_EQ(network->prefix, c.prefix) << c.entry;
    }
    // The mapped form is stored as plain IPv4: the four address bytes come first and the leading
    // `::ffff:` is gone. The last byte stays 3 although the prefix covers only the first 24 bits.
    const auto mapped = parse_ip_network("::ffff:10.1.2.3/24");
    ASSERT_TRUE(mapped);
    // The bytes are widened to int so that they can be compared with a plain list of four numbers.
    EXPECT_EQ((std::array<int, 4>{mapped->address.bytes[0], mapped->address.bytes[1], mapped->address.bytes[2],
                                  mapped->address.bytes[3]}),
              (std::array<int, 4>{10, 1, 2, 3}));
}

TEST(WebhookSourceCheck, SecretErrorNamesTheReferenceKind) {
    // Without the `secret:` prefix the reference is taken as an environment variable, whatever its
    // name looks like.
    EXPECT_EQ(webhook_secret_error("HOOK_KEY"),
              "environment variable HOOK_KEY (the webhook secret) is not set or empty");
    // Only the leading `secret:` decides the wording; the rest, with its second colon, is repeated
    // unchanged.
    EXPECT_EQ(webhook_secret_error("secret:local:hook"),
              "secret reference ${secret:local:hook} (the webhook secret) could not be resolved or is empty "
              "(`kelm-loom secret list`, or the `secrets.vault` settings)");
}

}  // namespace
}  // namespace kelm::sources::webhook
