/*
 * Drives http node settings from literal JSON and YAML to either a compiled config or an exact
 * error text. Settings pass two stages: a record read, which judges keys and types, and then
 * `check()`, which trims, folds case, applies defaults and refuses combinations that cannot run.
 * The helpers report the stages apart, so a row meant for `check()` shows a read failure as such.
 * The last tests cover the mode parser by itself and soap settings, which compile into the same
 * config type.
 */
#include "nodes/http/http_node_spec.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "core/core_test_support.hpp"

namespace kelm::pipeline::nodes::http {
namespace {

using http_auth::HttpMethod;
using nlohmann::json;

// The marker returned on success matches no expected message, so a text that reads without error
// fails its row.
std::string json_error(std::string_view text) {
    auto r = core::read_json_value<HttpNodeSpec>(json::parse(text));
    return r ? "<read without error>" : r.error().with_path();
}

// A failed read is recorded with `EXPECT_TRUE`, because the fatal `ASSERT_` forms cannot be used
// in a function that returns a value. The caller then goes on with a default spec.
HttpNodeSpec spec_of(const json& v) {
    auto r = core::read_json_value<HttpNodeSpec>(v);
    EXPECT_TRUE(r) << v.dump() << ": " << (r ? "" : r.error().with_path());
    return r ? *r : HttpNodeSpec{};
}

// Gives a minimal readable node, then lays the extra keys over it. `update` replaces whole
// top-level values, so a row may also override `id` or `url`.
json node(json extra = json::object()) {
    json v{{"id", "n1"}, {"url", "https://erp.example.com/orders"}};
    v.update(extra);
    return v;
}

// An empty string means the settings compiled; the refusal table below uses it as the expected
// message of the accepted rows.
std::string check_message(const json& v) {
    auto r = spec_of(v).check();
    return r ? "" : r.error().message;
}

TEST(HttpNodeSpec, DeclaresItsKeysInOrder) {
    // The order is part of the format: a node may also be written as an array, where position
    // alone names the key. `timeout_ms` stands eighth, so the 7 in the eighth place of an array in
    // the next test lands there.
    EXPECT_EQ(core::record_detail::field_names<HttpNodeSpec>(),
              (std::vector<std::string_view>{"id", "url", "method", "headers", "body", "openapi", "merge", "timeout_ms",
                                             "auth", "mode", "sandbox_hosts", "mock", "mock_service"}));
}

// JSON and YAML read alike; what is written reads back as the same settings.
TEST(HttpNodeSpec, ReadsAlikeFromJsonAndYamlAndWritesBack) {
    // Each row holds JSON, YAML and the form written back. Keys the spec does not declare (`type`,
    // `label`, `editor`) are dropped, null counts as absent for the optional keys, and `use_mock`
    // is read as `mock` but written under the declared name. An array may stop early once `id` and
    // `url` are there: in `[n, u, PUT, ~, b, ~, ~, 7]` the nulls skip headers, openapi and merge.
    core::test_support::expect_json_yaml_forms<HttpNodeSpec>({
        {R"({"type":"http","id":"n","url":"u","label":"x","editor":{"x":1}})", "{type: http, id: n, url: u, label: x}",
         R"({"id":"n","url":"u","method":"GET"})"},
        {R"({"id":"n","url":"u","headers":null,"auth":null,"mock":null,"sandbox_hosts":null,"mode":null})",
         "{id: n, url: u, headers: ~, auth: ~, mock: ~, sandbox_hosts: ~, mode: ~}",
         R"({"id":"n","url":"u","method":"GET"})"},
        {R"({"id":"n","url":"u","method":"post","headers":{"X-A":"1"},"body":"{}","openapi":"erp#op","merge":"merge","timeout_ms":5000,"auth":{"type":"bearer","token":"${T}"},"mode":"read_only","sandbox_hosts":["sb.example.com"],"use_mock":true,"mock_service":"erp"})",
         "{id: n, url: u, method: post, headers: {X-A: '1'}, body: '{}', openapi: 'erp#op', merge: merge, timeout_ms: "
         "5000, auth: {type: bearer, token: '${T}'}, mode: read_only, sandbox_hosts: [sb.example.com], use_mock: true, "
         "mock_service: erp}",
         R"({"id":"n","url":"u","method":"post","headers":{"X-A":"1"},"body":"{}","openapi":"erp#op","merge":"merge","timeout_ms":5000,"auth":{"type":"bearer","token":"${T}"},"mode":"read_only","sandbox_hosts":["sb.example.com"],"mock":true,"mock_service":"erp"})"},
        {R"(["n","u"])", "[n, u]", R"({"id":"n","url":"u","method":"GET"})"},
        {R"(["n","u","PUT",null,"b",null,null,7])", "[n, u, PUT, ~, b, ~, ~, 7]",
         R"({"id":"n","url":"u","method":"PUT","body":"b","timeout_ms":7})"},
    });
}

TEST(HttpNodeSpec, ReadingRefusals) {
    struct Case {
        std::string_view json_in;
        std::string_view message;
    };
    // `method` has a default yet is not optional: leaving it out gives GET, while an explicit null
    // is refused. The auth tag is compared case-sensitively, unlike the method, merge and mode
    // words. A negative time-out has the right type but a bad value, a fractional one the wrong
    // type.
    const Case cases[] = {
        {R"({"url":"u"})", "missing field `id`"},
        {R"({"id":"n"})", "missing field `url`"},
        {R"({"id":"n","url":"u","method":null})", "method: invalid type: null, expected a string"},
        {R"({"id":"n","url":5})", "url: invalid type: integer `5`, expected a string"},
        {R"({"id":"n","url":"u","headers":{"a":1}})", "headers.a: invalid type: integer `1`, expected a string"},
        {R"({"id":"n","url":"u","timeout_ms":-1})", "timeout_ms: invalid value: integer `-1`, expected u64"},
        {R"({"id":"n","url":"u","timeout_ms":1.5})", "timeout_ms: invalid type: floating point `1.5`, expected u64"},
        {R"({"id":"n","url":"u","mock":"yes"})", "mock: invalid type: string \"yes\", expected a boolean"},
        {R"({"id":"n","url":"u","auth":{"type":"Bearer"}})",
         "auth: unknown variant `Bearer`, expected one of `bearer`, `basic`, `oauth2_client_credentials`, "
         "`oauth1_tba`, "
         "`oauth2_jwt_bearer`, `login_bearer`, `doku`"},
        {R"(["n"])", "invalid length 1, expected struct HttpNodeSpec with 13 elements"},
        {R"([])", "invalid length 0, expected struct HttpNodeSpec with 13 elements"},
        {R"("n")", "invalid type: string \"n\", expected struct HttpNodeSpec"},
    };
    for (const auto& c : cases) EXPECT_EQ(json_error(c.json_in), c.message) << c.json_in;
    // Both spellings fill one field, so giving both is a duplicate even when they agree. YAML text
    // is needed for the repeated `url` below, as a json object holds a key once and would lose one
    // value before the read.
    EXPECT_EQ(
        core::test_support::yaml_error_without_position<HttpNodeSpec>("{id: n, url: u, mock: true, use_mock: true}"),
        "duplicate field `mock`");
    EXPECT_EQ(core::test_support::yaml_error_without_position<HttpNodeSpec>("{id: n, url: u, url: v}"),
              "duplicate field `url`");
}

TEST(HttpNodeSpecCheck, CompilesSettingsIntoTheirNormalForm) {
    auto config = spec_of(node({{"method", " post "},
                                {"openapi", "erp#op#2"},
                                {"merge", " MERGE "},
                                {"headers", {{"X-B", "2"}, {"Accept", "json"}}},
                                {"sandbox_hosts", {" *.*.Sandbox.Example.COM ", "api.test"}},
                                {"mode", " ${ var:post_mode } x"},
                                {"mock_service", "  "},
                                {"timeout_ms", 250}}))
                      .check();
    ASSERT_TRUE(config) << config.error().message;
    EXPECT_EQ(config->method, HttpMethod::post);
    // Only the first `#` separates name from operation, so `erp#op#2` splits into `erp` and
    // `op#2`.
    EXPECT_EQ(config->openapi, (OpenApiRef{"erp", "op#2"}));
    EXPECT_TRUE(config->merge);
    EXPECT_EQ(config->headers, (std::vector<std::pair<std::string, std::string>>{{"Accept", "json"}, {"X-B", "2"}}));
    // Trimming, lower-casing and dropping the leading `*.`, here twice, leave a plain host.
    // Subdomains match a plain host anyway when a write is judged, so the wildcard adds nothing.
    EXPECT_EQ(config->sandbox_hosts, (std::vector<std::string>{"sandbox.example.com", "api.test"}));
    // A mode that holds a reference cannot be judged yet: it stays a string, trimmed at the ends
    // but with its inner spaces and case kept, and is resolved when a record runs.
    EXPECT_EQ(config->mode, (std::variant<HttpNodeMode, std::string>{std::string("${ var:post_mode } x")}));
    EXPECT_EQ(config->mock_service, std::nullopt);
    EXPECT_EQ(config->timeout_ms, 250u);
    EXPECT_FALSE(config->mock);
    EXPECT_FALSE(config->safe);
    EXPECT_FALSE(config->soap);
    EXPECT_EQ(config->url, "https://erp.example.com/orders");

    struct Case {
        json extra;
        HttpMethod method;
        HttpNodeMode mode;
        bool merge;
    };
    // Blank method and mode fall back to GET and live, just as absent ones do. Of the merge words
    // here `merge` alone gives true; `replace` and `object` both leave it false.
    const Case cases[] = {
        {{{"method", ""}}, HttpMethod::get, HttpNodeMode::live, false},
        {{{"method", "delete"}, {"mode", " Read_Only "}}, HttpMethod::del, HttpNodeMode::read_only, false},
        {{{"method", "Patch"}, {"mode", ""}, {"merge", "replace"}}, HttpMethod::patch, HttpNodeMode::live, false},
        {{{"mode", "sandbox_only"}, {"sandbox_hosts", {"sb.example.com"}}, {"merge", "object"}},
         HttpMethod::get,
         HttpNodeMode::sandbox_only,
         false},
        {{{"merge", "merge"}, {"mode", "live"}}, HttpMethod::get, HttpNodeMode::live, true},
    };
    for (const auto& c : cases) {
        auto r = spec_of(node(c.extra)).check();
        ASSERT_TRUE(r) << c.extra.dump() << ": " << r.error().message;
        EXPECT_EQ(r->method, c.method) << c.extra.dump();
        EXPECT_EQ(r->mode, (std::variant<HttpNodeMode, std::string>{c.mode})) << c.extra.dump();
        EXPECT_EQ(r->merge, c.merge) << c.extra.dump();
    }
    // An openapi reference ending in its "#" has an empty operation.
    EXPECT_EQ(spec_of(node({{"openapi", "erp#"}})).check()->openapi, (OpenApiRef{"erp", ""}));
    // A name with text in it is kept as written, spaces included, whereas a blank one counts as
    // none.
    EXPECT_EQ(spec_of(node({{"mock", true}, {"mock_service", " erp "}})).check()->mock_service, " erp ");
}

TEST(HttpNodeSpecCheck, RefusalsInCheckOrder) {
    const std::string refs =
        "http node 'n1': mode may only reference environment variables like ${NETSUITE_MODE} or variables like "
        "${var:POST_MODE}";
    const std::string bare = "' must be a bare host like 'erp-sandbox.api.example.com'";
    struct Case {
        json extra;
        std::string message;  // empty: compiles
    };
    // A row with two mistakes shows which check comes first: a bad method is reported before a bad
    // openapi reference. Hosts are judged even when the mode is live, and are quoted after
    // trimming and stripping, so a blank and `*.` both show as an empty name. Header names are
    // trimmed and compared without case, but whole: `X-Forwarded-Host` passes. Spaces inside the
    // braces are accepted for the `var:` form and refused for an environment name.
    // `${SANDBOX_MODE}` passes without hosts because its value is unknown until a record runs.
    const Case cases[] = {
        {{{"method", " head "}}, "http node 'n1': unsupported method 'HEAD' (GET/POST/PUT/PATCH/DELETE)"},
        {{{"method", "options"}, {"openapi", "x"}},
         "http node 'n1': unsupported method 'OPTIONS' (GET/POST/PUT/PATCH/DELETE)"},
        {{{"openapi", "erp-op"}}, "http node 'n1': openapi must be 'name#operationId', got 'erp-op'"},
        {{{"openapi", ""}}, "http node 'n1': openapi must be 'name#operationId', got ''"},
        {{{"auth", {{"type", "bearer"}, {"token", "literal"}}}},
         "http node 'n1': auth (bearer): 'token' is a secret and must be a single environment reference such as "
         "${NETSUITE_TOKEN_SECRET} or a secret reference such as ${secret:netsuite_token}; secrets are never stored in "
         "the flow"},
        {{{"auth", {{"type", "bearer"}, {"token", "${T}"}}}, {"headers", {{" AUTHORIZATION ", "x"}}}},
         "http node 'n1': set either `auth` or an Authorization header, not both"},
        {{{"headers", {{" AUTHORIZATION ", "x"}}}}, ""},
        {{{"headers", {{"Host", "internal-admin.corp"}}}},
         "http node 'n1': a Host header cannot be set: the request names the URL's host"},
        {{{"headers", {{" host ", "${target}"}}}},
         "http node 'n1': a Host header cannot be set: the request names the URL's host"},
        {{{"headers", {{"X-Forwarded-Host", "a.example.com"}}}}, ""},
        {{{"sandbox_hosts", {"sb.example.com:8443"}}},
         "http node 'n1': sandbox_hosts entry 'sb.example.com:8443" + bare},
        {{{"sandbox_hosts", {"https://sb.example.com"}}},
         "http node 'n1': sandbox_hosts entry 'https://sb.example.com" + bare},
        {{{"sandbox_hosts", {"sb.example.com/api"}}}, "http node 'n1': sandbox_hosts entry 'sb.example.com/api" + bare},
        {{{"sandbox_hosts", {"ok.example.com", " "}}}, "http node 'n1': sandbox_hosts entry '" + bare},
        {{{"sandbox_hosts", {"*."}}}, "http node 'n1': sandbox_hosts entry '" + bare},
        {{{"sandbox_hosts", {"a b"}}, {"mode", "live"}}, "http node 'n1': sandbox_hosts entry 'a b" + bare},
        {{{"mode", "${NETSUITE_MODE_2}"}}, ""},
        {{{"mode", "${ var:POST_MODE }"}}, ""},
        {{{"mode", "prefix ${MODE}"}}, ""},
        {{{"mode", "${MODE"}}, ""},
        {{{"mode", "${netsuite_mode}"}}, refs},
        {{{"mode", "${ MODE }"}}, refs},
        {{{"mode", "${var:1x}"}}, refs},
        {{{"mode", "${MODE} ${}"}}, refs},
        {{{"mode", " Dry_Run "}}, "http node 'n1': unknown mode 'dry_run' (live | read_only | sandbox_only)"},
        {{{"mode", " Sandbox_Only "}},
         "http node 'n1': mode sandbox_only needs `sandbox_hosts` (the hosts writes may reach)"},
        {{{"mode", "${SANDBOX_MODE}"}}, ""},
    };
    for (const auto& c : cases) EXPECT_EQ(check_message(node(c.extra)), c.message) << c.extra.dump();
}

// Trimmed and lower-cased before it is compared; the message quotes that.
TEST(ParseHttpNodeMode, ThreeWords) {
    struct Case {
        const char* text;
        std::optional<HttpNodeMode> mode;
        const char* quoted;
    };
    // Blank text is an error here although a blank setting means live, so that default belongs to
    // `check()` and not to this function. Case folding reaches beyond ASCII, turning É into é in
    // the quoted word.
    const Case cases[] = {
        {"live", HttpNodeMode::live, ""},
        {" Read_Only ", HttpNodeMode::read_only, ""},
        {"SANDBOX_ONLY\t", HttpNodeMode::sandbox_only, ""},
        {"", std::nullopt, ""},
        {"  ", std::nullopt, ""},
        {" Dry Run ", std::nullopt, "dry run"},
        {"read-only", std::nullopt, "read-only"},
        {" LIV\xC3\x89 ", std::nullopt, "liv\xC3\xA9"},
    };
    for (const auto& c : cases) {
        auto r = parse_http_node_mode(c.text);
        if (c.mode) {
            EXPECT_EQ(r, *c.mode) << c.text;
        } else {
            EXPECT_EQ(r ? "" : r.error().message,
                      std::string("unknown mode '") + c.quoted + "' (live | read_only | sandbox_only)")
                << c.text;
        }
    }
}

// A soap node compiles through the http check: it always posts, and an http
// message names it a soap node (only the first "http node").
TEST(CompileSoapNode, SharedSettingsGoThroughTheHttpCheck) {
    const json soap_node{{"id", "s1"},        {"url", "https://ws.example.com/soap"},
                         {"body", "<Ping/>"}, {"method", "DELETE"},
                         {"merge", "merge"},  {"safe", true},
                         {"use_mock", true},  {"headers", {{"X-A", "1"}}}};
    auto spec = core::read_json_value<soap::SoapNodeSpec>(soap_node);
    ASSERT_TRUE(spec) << spec.error().with_path();
    auto config = compile_soap_node(*spec);
    ASSERT_TRUE(config) << config.error().message;
    EXPECT_EQ(config->method, HttpMethod::post);
    EXPECT_EQ(config->body, std::nullopt);
    EXPECT_EQ(config->openapi, std::nullopt);
    EXPECT_TRUE(config->merge);
    EXPECT_TRUE(config->safe);
    EXPECT_TRUE(config->mock);
    ASSERT_TRUE(config->soap);
    EXPECT_EQ(config->soap->body, "<Ping/>");
    EXPECT_EQ(config->headers, (std::vector<std::pair<std::string, std::string>>{{"X-A", "1"}}));

    struct Case {
        json extra;
        std::string message;
    };
    // The second row's id contains the very words being renamed: `http node 'http node'` must
    // become `soap node 'http node'`, with the id left alone.
    const Case cases[] = {
        {{{"auth", {{"type", "bearer"}, {"token", "${T}"}}}, {"headers", {{"Authorization", "x"}}}},
         "soap node 's1': set either `auth` or an Authorization header, not both"},
        {{{"id", "http node"}, {"mode", "bogus"}},
         "soap node 'http node': unknown mode 'bogus' (live | read_only | sandbox_only)"},
        {{{"version", "2"}}, "soap node 's1': version must be \"1.1\" or \"1.2\", got '2'"},
    };
    for (const auto& c : cases) {
        json v = soap_node;
        // Replaces top-level keys whole, so in the first row `headers` loses `X-A` and holds the
        // Authorization header alone.
        v.update(c.extra);
        auto s = core::read_json_value<soap::SoapNodeSpec>(v);
        ASSERT_TRUE(s) << s.error().with_path();
        auto r = compile_soap_node(*s);
        EXPECT_EQ(r ? "" : r.error().message, c.message) << v.dump();
    }
}

}  // namespace
}  // namespace kelm::pipeline::nodes::http
