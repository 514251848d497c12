/*
 * Pins down which `auth` blocks are accepted and the exact message for each refusal. Small
 * builders make a valid JSON block of one kind with chosen keys replaced; `block` reads it into an
 * AuthSpec and `check_message` turns the result of its check into a string, empty when accepted.
 * Two tables run on that path, one for the rules of text settings and one for the rules of each
 * kind. The remaining tests cover the list of settings a block resolves to, the reference scanner
 * and the parsing of login methods. The tests share only constant message fragments, so they can
 * run in any order.
 */
#include "nodes/http_auth/auth_check.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "nodes/http_auth/auth_spec.hpp"

namespace kelm::pipeline::http_auth {
namespace {

using nlohmann::json;

// Reading and checking are separate steps: a block in these tables must be readable even when its
// check is meant to fail. A read error is recorded without ending the test, and a default AuthSpec
// stands in so that the remaining rows still run.
AuthSpec block(const json& v) {
    auto r = core::read_json_value<AuthSpec>(v);
    EXPECT_TRUE(r) << v.dump() << ": " << (r ? "" : r.error().with_path());
    return r ? *r : AuthSpec{};
}

// An empty string means accepted, so one string comparison covers both outcomes.
std::string check_message(const json& v) {
    auto r = block(v).check();
    return r ? "" : r.error().message;
}

json bearer(std::string token) {
    return json{{"type", "bearer"}, {"token", std::move(token)}};
}
json basic(std::string username, std::string password) {
    return json{{"type", "basic"}, {"username", std::move(username)}, {"password", std::move(password)}};
}
// The base block passes the check as it is, so a refusal comes from `extra`. The update replaces
// whole top-level keys and does not merge nested objects: passing `token_path` as one space
// overwrites `data.token`.
json login(json extra = json::object()) {
    json v{{"type", "login_bearer"}, {"login_url", "https://erp.example.com/login"}, {"token_path", "data.token"}};
    v.update(extra);
    return v;
}
// The private key has to be a reference even in the base block, because resolve lists it as a
// secret and a literal would be refused before the rule under test is reached.
json jwt(json extra = json::object()) {
    json v{{"type", "oauth2_jwt_bearer"},
           {"token_url", "https://erp.example.com/token"},
           {"client_id", "c"},
           {"key_id", "k"},
           {"private_key", "${ERP_PEM}"}};
    v.update(extra);
    return v;
}
// Leaves `scope` and `client_auth` unset, so the rows that pass them also show what a present
// value changes.
json client_credentials(json extra = json::object()) {
    json v{{"type", "oauth2_client_credentials"},
           {"token_url", "https://erp.example.com/token"},
           {"client_id", "c"},
           {"client_secret", "${secret:erp}"}};
    v.update(extra);
    return v;
}

// Starts with the quote that closes the setting name and ends just after `${`, so a row adds the
// name in front and the refused inner text with its `}` behind. For the token `${api_token}` the
// row appends `api_token}`.
const std::string kMalformed =
    "' may only reference environment variables like ${NETSUITE_TOKEN_SECRET} or secrets like "
    "${secret:netsuite_token}, got ${";
// A complete ending: a row puts only the prefix and the setting name in front, as in `auth
// (bearer): 'token`.
const std::string kSecret =
    "' is a secret and must be a single environment reference such as ${NETSUITE_TOKEN_SECRET} or a secret "
    "reference such as ${secret:netsuite_token}; secrets are never stored in the flow";
// Used for header and body settings, whose names carry their path, such as `headers.x-api-key` or
// `body.user.password`.
const std::string kCredential =
    "' carries a credential and must reference an environment variable or secret such as ${GT_API_KEY} or "
    "${secret:gt_api_key}; literal credentials are never stored in the flow";

// The rules every text setting passes through, in their order: required,
// well-formed references, the secret and credential forms, line breaks.
TEST(AuthSpecCheck, ReferenceRulesOfTextSettings) {
    struct Case {
        json block;
        std::string message;  // empty: accepted
    };
    // Several rows differ in one detail to fix a boundary. `${A}${B}` holds two good references,
    // so it gets the secret message and not the malformed one, whereas `${api_token}` stops at the
    // reference rule. An empty header value is refused as required, while an empty body password
    // passes because body strings are optional. A tab inside a username is accepted; a newline or
    // carriage return is not.
    const Case cases[] = {
        {bearer("${API_TOKEN}"), ""},
        {bearer(" ${secret:erp/main} "), ""},
        {bearer("${ secret:erp }"), ""},
        {bearer("Bearer ${API_TOKEN}"), "auth (bearer): 'token" + kSecret},
        {bearer("${api_token}"), "auth (bearer): 'token" + kMalformed + "api_token}"},
        {bearer("${}"), "auth (bearer): 'token" + kMalformed + "}"},
        {bearer("${ ERP_TOKEN }"), "auth (bearer): 'token" + kMalformed + " ERP_TOKEN }"},
        {bearer("${machine.id}"), "auth (bearer): 'token" + kMalformed + "machine.id}"},
        {bearer("${secret:local:erp#f}"), "auth (bearer): 'token" + kMalformed + "secret:local:erp#f}"},
        {bearer("${A}${B}"), "auth (bearer): 'token" + kSecret},
        {bearer("literal"), "auth (bearer): 'token" + kSecret},
        {bearer("  "), "auth (bearer): 'token' is required"},
        {bearer("\n${API_TOKEN}\n"), ""},
        {basic("svc", "${var:ERP_PW}"), "auth (basic): 'password" + kSecret},
        {basic("svc", "${secret:erp/main}"), ""},
        {basic("${ERP_USER}", "${P}"), ""},
        {basic("${var:ERP_USER}", "${P}"), ""},
        {basic("${ var: erp.user }", "${P}"), ""},
        {basic("svc-${SITE}", "${P}"), ""},
        {basic("svc-${site}", "${P}"), "auth (basic): 'username" + kMalformed + "site}"},
        {basic("${var:1x}", "${P}"), "auth (basic): 'username" + kMalformed + "var:1x}"},
        {basic("", "${P}"), "auth (basic): 'username' is required"},
        {basic("svc\nother", "${P}"), "auth (basic): 'username' contains a line break"},
        {basic("svc\rother", "${P}"), "auth (basic): 'username' contains a line break"},
        {basic("svc\tother", "${P}"), ""},
        {client_credentials({{"scope", "   "}}), ""},
        {client_credentials({{"scope", "${bad name}"}}),
         "auth (oauth2_client_credentials): 'scope" + kMalformed + "bad name}"},
        {login({{"headers", {{"x-api-key", "literal"}}}}), "auth (login_bearer): 'headers.x-api-key" + kCredential},
        {login({{"headers", {{"x-api-key", "Key ${GT_KEY}"}}}}), ""},
        {login({{"headers", {{"x-api-agent", "literal"}}}}), ""},
        {login({{"headers", {{"x-api-agent", ""}}}}), "auth (login_bearer): 'headers.x-api-agent' is required"},
        {login({{"body", {{"auth", {{"user", "literal"}}}}}}), ""},
        {login({{"body", {{"user", {{"password", "literal"}}}}}}),
         "auth (login_bearer): 'body.user.password" + kCredential},
        {login({{"body", {{"user", {{"password", ""}}}}}}), ""},
        {login({{"body", {{"codes", {"${lower}"}}}}}), "auth (login_bearer): 'body.codes.0" + kMalformed + "lower}"},
        {login({{"body", {{"pin", 5}, {"token", true}}}}), ""},
    };
    // EXPECT_EQ lets the remaining rows run after a mismatch, and the dumped block shows which row
    // failed.
    for (const auto& c : cases) EXPECT_EQ(check_message(c.block), c.message) << c.block.dump();
}

// The rules of each kind, checked after every text setting passed.
TEST(AuthSpecCheck, KindRules) {
    struct Case {
        json block;
        std::string message;
    };
    // Each value here must get past the text settings first, or the row would see another message.
    // The body array holds `${A}`, a valid reference, so the refusal comes from the object rule.
    // The `oauth1_tba` row is the exception: its literal `token_secret` is stopped at the text
    // settings, which shows that they cover that kind too. A blank `method` is accepted, while an
    // empty `algorithm` is not.
    const Case cases[] = {
        {client_credentials({{"token_url", "${ERP_TOKEN_URL}"}}), ""},
        {client_credentials({{"token_url", "ftp://erp.example.com/t"}}),
         "auth (oauth2_client_credentials): token_url must be http(s), got 'ftp'"},
        {client_credentials({{"token_url", "token"}}),
         "auth (oauth2_client_credentials): token_url 'token' is not a valid URL: relative URL without a base"},
        {client_credentials({{"client_auth", " Body "}}), ""},
        {client_credentials({{"client_auth", "BASIC"}}), ""},
        {client_credentials({{"client_auth", "form"}}),
         "auth (oauth2_client_credentials): client_auth must be 'basic' or 'body', got 'form'"},
        {jwt({{"algorithm", "es256"}}), ""},
        {jwt({{"algorithm", " PS512 "}}), ""},
        {jwt({{"algorithm", ""}}),
         "auth (oauth2_jwt_bearer): algorithm must be PS256, PS384, PS512, ES256 or ES384, got ''"},
        {jwt({{"algorithm", "RS256"}}),
         "auth (oauth2_jwt_bearer): algorithm must be PS256, PS384, PS512, ES256 or ES384, got 'RS256'"},
        {jwt({{"lifetime_secs", 3599}}), ""},
        {jwt({{"lifetime_secs", 1}}), ""},
        {jwt({{"lifetime_secs", 3600}}), "auth (oauth2_jwt_bearer): lifetime_secs must be between 1 and 3599"},
        {jwt({{"lifetime_secs", 0}}), "auth (oauth2_jwt_bearer): lifetime_secs must be between 1 and 3599"},
        {jwt({{"token_url", "mailto:x@y"}}), "auth (oauth2_jwt_bearer): token_url must be http(s), got 'mailto'"},
        {login({{"login_url", "file:///etc/passwd"}}), "auth (login_bearer): login_url must be http(s), got 'file'"},
        {login({{"token_path", " "}}), "auth (login_bearer): 'token_path' is required"},
        {login({{"method", "get"}}), ""},
        {login({{"method", "  "}}), ""},
        {login({{"method", "DELETE"}}),
         "auth (login_bearer): method: method must be GET, POST, PUT or PATCH, got 'DELETE'"},
        {login({{"refresh_method", " head "}}),
         "auth (login_bearer): refresh_method: method must be GET, POST, PUT or PATCH, got 'head'"},
        {login({{"headers", {{" Accept ", "json"}}}}), ""},
        {login({{"headers", {{"bad header", "v"}}}}),
         "auth (login_bearer): header name 'bad header' is not a valid HTTP header name"},
        {login({{"headers", {{"Host", "internal-admin.corp"}}}}),
         "auth (login_bearer): a Host header cannot be set: the request names the URL's host"},
        {login({{"headers", {{" HOST ", "${K}"}}}}),
         "auth (login_bearer): a Host header cannot be set: the request names the URL's host"},
        {login({{"headers", {{"X-Forwarded-Host", "x"}}}}), ""},
        // The block's own rules come first.
        {login({{"headers", {{"Host", "a"}, {"x bad", "v"}}}}),
         "auth (login_bearer): header name 'x bad' is not a valid HTTP header name"},
        {login({{"headers", {{"Host", "a"}}}, {"ttl_secs", 0}}), "auth (login_bearer): ttl_secs must be at least 1"},
        {login({{"body", json::array({"${A}"})}}), "auth (login_bearer): body must be a JSON object"},
        {login({{"body", "text"}}), "auth (login_bearer): body must be a JSON object"},
        {login({{"ttl_secs", 0}}), "auth (login_bearer): ttl_secs must be at least 1"},
        {login({{"ttl_secs", 1}}), ""},
        {login({{"refresh_url", "https://erp.example.com/refresh"}, {"refresh_token_path", "  "}}),
         "auth (login_bearer): refresh_url needs refresh_token_path (where the refresh token is in the login "
         "response)"},
        {login({{"refresh_token_path", "data.refresh"}}), "auth (login_bearer): refresh_token_path needs refresh_url"},
        {login({{"refresh_url", " "}}), ""},
        {login({{"refresh_url", "https://erp.example.com/refresh"}, {"refresh_token_path", "r"}}), ""},
        {login({{"refresh_url", "ws://erp.example.com/refresh"}, {"refresh_token_path", "r"}}),
         "auth (login_bearer): refresh_url must be http(s), got 'ws'"},
        {json{{"type", "oauth1_tba"},
              {"realm", "123"},
              {"consumer_key", "${CK}"},
              {"consumer_secret", "${CS}"},
              {"token_id", "${TI}"},
              {"token_secret", "literal"}},
         "auth (oauth1_tba): 'token_secret" + kSecret},
        {json{{"type", "doku"}, {"client_id", "c"}, {"secret_key", "${DOKU_KEY}"}}, ""},
    };
    for (const auto& c : cases) EXPECT_EQ(check_message(c.block), c.message) << c.block.dump();
}

// The settings a block offers for references, in order, with their kinds.
TEST(AuthSpecResolve, ListsSettingsInOrderWithKinds) {
    // Resolving does not check: `r` is no absolute URL and `2` is a literal credential, yet both
    // are listed as they stand. The keys are given out of order on purpose, and the number 5 has
    // no entry in the result because only strings can hold references.
    const auto b = block(login({{"refresh_url", "r"},
                                {"headers", {{"x-b", "1"}, {"Authorization", "2"}}},
                                {"body", {{"z", "3"}, {"a", {{"pwd", "4"}, {"n", 5}}}, {"list", {"6", "7"}}}}}));
    using K = AuthSettingKind;
    // The URLs come first, then headers, then body strings. Within each group the keys are sorted,
    // so `Authorization` precedes `x-b` and `a.pwd` precedes `list.0` and `z`. Array elements keep
    // their index order. The names decide the kind here: `Authorization` and `pwd` become
    // credentials, their neighbours stay plain. Headers are required, body strings are not.
    const std::vector<AuthSetting> want = {
        {"login_url", "https://erp.example.com/login", K::plain, true},
        {"refresh_url", "r", K::plain, false},
        {"headers.Authorization", "2", K::credential, true},
        {"headers.x-b", "1", K::plain, true},
        {"body.a.pwd", "4", K::credential, false},
        {"body.list.0", "6", K::plain, false},
        {"body.list.1", "7", K::plain, false},
        {"body.z", "3", K::plain, false},
    };
    // Vector equality also compares positions, so a change in the order of settings fails here.
    EXPECT_EQ(b.resolve(), want);
    const auto j = block(jwt());
    // The unset `scope` and `audience` still appear, with an empty value and marked optional; the
    // check skips such entries as blank. `algorithm` and `lifetime_secs` are not listed, so only
    // the rules of the kind look at them.
    const std::vector<AuthSetting> want_jwt = {
        {"token_url", "https://erp.example.com/token", K::plain, true},
        {"client_id", "c", K::plain, true},
        {"key_id", "k", K::plain, true},
        {"private_key", "${ERP_PEM}", K::secret, true},
        {"scope", "", K::plain, false},
        {"audience", "", K::plain, false},
    };
    EXPECT_EQ(j.resolve(), want_jwt);
    EXPECT_EQ(j.kind_name(), "oauth2_jwt_bearer");
    // The free function takes an optional block and reports no name when there is none.
    EXPECT_EQ(kind_name(std::optional<AuthSpec>{}), std::nullopt);
}

TEST(AuthNames, ReferencesInText) {
    // Spaces inside the braces are kept, since whether they matter is decided later for each form
    // of reference. The unclosed tail is dropped without an error.
    EXPECT_EQ(setting_refs_in("a ${A} b ${ var:x } ${unclosed"), (std::vector<std::string_view>{"A", " var:x "}));
    // The reference ends at the first `}`, and the second one is left over as plain text.
    EXPECT_EQ(setting_refs_in("${${A}}"), (std::vector<std::string_view>{"${A"}));
    // An empty reference is still reported, which lets the check refuse it; dropping it would make
    // `${}` look like text without references.
    EXPECT_EQ(setting_refs_in("${}"), (std::vector<std::string_view>{""}));
    // A `$` and a `{` with a space between them do not open a reference.
    EXPECT_TRUE(setting_refs_in("no refs $ { }").empty());
}

TEST(LoginMethod, DefaultsAndWords) {
    // The two fallbacks differ so that a fixed default inside the function would fail one of these
    // lines.
    EXPECT_EQ(login_method(std::nullopt, HttpMethod::post), HttpMethod::post);
    EXPECT_EQ(login_method(" ", HttpMethod::get), HttpMethod::get);
    EXPECT_EQ(login_method(" patch ", HttpMethod::get), HttpMethod::patch);
    EXPECT_EQ(login_method("Put", HttpMethod::get), HttpMethod::put);
    auto bad = login_method(" Delete ", HttpMethod::post);
    // Ends the test if parsing succeeded, so the next line reads the error only when there is one.
    ASSERT_FALSE(bad);
    // The word is quoted trimmed but in its own letter case, not in the upper-case form used for
    // matching.
    EXPECT_EQ(bad.error().message, "method must be GET, POST, PUT or PATCH, got 'Delete'");
}

}  // namespace
}  // namespace kelm::pipeline::http_auth
