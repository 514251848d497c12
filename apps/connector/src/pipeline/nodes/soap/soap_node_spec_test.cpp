/*
 * Tests the soap node's settings from reading through to the `SoapCall` that `check()` builds from
 * them. Reading settles only names, types and required members, while the allowed words, secrets
 * and envelope rules are left to the check. The check tests build their input with `node`, which
 * supplies a valid minimum, and pass it through `check`, which does both steps. The last test
 * covers `is_whole_envelope` directly, whose verdict matters when `wsse` is set.
 */
#include "pipeline/nodes/soap/soap_node_spec.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "core/core_test_support.hpp"

namespace kelm::pipeline::nodes::soap {
namespace {

using nlohmann::json;

// Gives the path and message of a refused read, or a marker text that no expected message equals.
// Malformed JSON would throw from `json::parse` instead.
std::string json_error(std::string_view text) {
    auto r = core::read_json_value<SoapNodeSpec>(json::parse(text));
    return r ? "<read without error>" : r.error().with_path();
}

// Members of `extra` replace those of the same name. The merge is one level deep, so a nested
// object such as `wsse` is replaced whole and must be passed complete.
json node(json extra = json::object()) {
    json v{{"id", "s1"}, {"url", "https://ws.example.com/soap"}, {"body", "<GetOrder/>"}};
    v.update(extra);
    return v;
}

// Uses EXPECT because ASSERT cannot return from a function with a result. An unreadable spec is
// reported here and also returned as a failure, so callers that assert on the result stop there.
Result<SoapCall> check(const json& v) {
    auto spec = core::read_json_value<SoapNodeSpec>(v);
    EXPECT_TRUE(spec) << v.dump() << ": " << (spec ? "" : spec.error().with_path());
    return spec ? spec->check() : fail("unreadable");
}

// The order matters beyond messages: settings may also be given as a list, where the position
// alone picks the field. Moving a name would change the meaning of such lists.
TEST(SoapNodeSpec, DeclaresItsKeysInOrder) {
    EXPECT_EQ(core::record_detail::field_names<SoapNodeSpec>(),
              (std::vector<std::string_view>{"id", "url", "version", "action", "body", "header", "wsse", "headers",
                                             "auth", "mode", "sandbox_hosts", "timeout_ms", "merge", "response",
                                             "on_fault", "safe", "mock", "mock_service"}));
}

// Read alike from JSON and YAML; written back with exactly the keys given,
// `mock` under its own name.
TEST(SoapNodeSpec, ReadsAlikeFromJsonAndYamlAndWritesBackWhatWasGiven) {
    // Output follows the declared order even when the input is reversed, as in the long row. Null
    // members vanish, but an empty `response` or `sandbox_hosts` is kept. In the list form, nulls
    // hold the places of version, action and header, and everything after `wsse` may be left off.
    core::test_support::expect_json_yaml_forms<SoapNodeSpec>({
        {R"({"type":"soap","id":"s","url":"u","body":"<b/>","method":"GET","label":1})",
         "{type: soap, id: s, url: u, body: <b/>, method: GET}", R"({"id":"s","url":"u","body":"<b/>"})"},
        {R"({"id":"s","url":"u","body":"<b/>","version":null,"wsse":null,"response":null,"on_fault":null,"mock":null})",
         "{id: s, url: u, body: <b/>, version: ~, wsse: ~, response: ~, on_fault: ~, mock: ~}",
         R"({"id":"s","url":"u","body":"<b/>"})"},
        {R"({"id":"s","url":"u","body":"<b/>","response":{}})", "{id: s, url: u, body: <b/>, response: {}}",
         R"({"id":"s","url":"u","body":"<b/>","response":{}})"},
        {R"({"mock_service":"m","use_mock":true,"safe":false,"on_fault":"emit","response":{"body_only":false,"typed":true,"arrays":["Line"],"text_key":"_t","attr_prefix":"-","strip_prefixes":false},"merge":"merge","timeout_ms":9,"sandbox_hosts":[],"mode":"live","auth":{"type":"basic","username":"u","password":"${P}"},"headers":{"X":"1"},"wsse":{"password_type":"digest","password":"${W}","username":"w"},"header":"<h/>","body":"<b/>","action":"urn:a","version":"1.2","url":"u","id":"s"})",
         "{id: s, url: u, version: '1.2', action: 'urn:a', body: <b/>, header: <h/>, wsse: {username: w, password: "
         "'${W}', password_type: digest}, headers: {X: '1'}, auth: {type: basic, username: u, password: '${P}'}, mode: "
         "live, sandbox_hosts: [], timeout_ms: 9, merge: merge, response: {strip_prefixes: false, attr_prefix: '-', "
         "text_key: _t, arrays: [Line], typed: true, body_only: false}, on_fault: emit, safe: false, use_mock: true, "
         "mock_service: m}",
         R"({"id":"s","url":"u","version":"1.2","action":"urn:a","body":"<b/>","header":"<h/>","wsse":{"username":"w","password":"${W}","password_type":"digest"},"headers":{"X":"1"},"auth":{"type":"basic","username":"u","password":"${P}"},"mode":"live","sandbox_hosts":[],"timeout_ms":9,"merge":"merge","response":{"strip_prefixes":false,"attr_prefix":"-","text_key":"_t","arrays":["Line"],"typed":true,"body_only":false},"on_fault":"emit","safe":false,"mock":true,"mock_service":"m"})"},
        {R"(["s","u",null,null,"<b/>",null,["w","${W}"]])", "[s, u, ~, ~, <b/>, ~, [w, '${W}']]",
         R"({"id":"s","url":"u","body":"<b/>","wsse":{"username":"w","password":"${W}"}})"},
    });
}

TEST(SoapNodeSpec, ReadingRefusals) {
    struct Case {
        std::string_view json_in;
        std::string_view message;
    };
    // In a list, the length reported is the position of the first required field that is missing.
    // `["s","u"]` gives 4 because version and action, at positions 2 and 3, may be absent and
    // `body` at 4 may not. Likewise `["w"]` gives 1, the place of the password.
    const Case cases[] = {
        {R"({"url":"u","body":"b"})", "missing field `id`"},
        {R"({"id":"s","body":"b"})", "missing field `url`"},
        {R"({"id":"s","url":"u"})", "missing field `body`"},
        {R"({"id":"s","url":"u","body":"b","wsse":{"password":"${P}"}})", "wsse: missing field `username`"},
        {R"({"id":"s","url":"u","body":"b","wsse":{"username":"w"}})", "wsse: missing field `password`"},
        {R"({"id":"s","url":"u","body":"b","version":1.2})",
         "version: invalid type: floating point `1.2`, expected a string"},
        {R"({"id":"s","url":"u","body":"b","safe":"yes"})", "safe: invalid type: string \"yes\", expected a boolean"},
        {R"({"id":"s","url":"u","body":"b","response":{"arrays":"Line"}})",
         "response.arrays: invalid type: string \"Line\", expected a sequence"},
        {R"(["s","u"])", "invalid length 4, expected struct SoapNodeSpec with 18 elements"},
        {R"({"id":"s","url":"u","body":"b","wsse":["w"]})",
         "wsse: invalid length 1, expected struct WsseSpec with 3 elements"},
    };
    for (const auto& c : cases) EXPECT_EQ(json_error(c.json_in), c.message) << c.json_in;
    // `use_mock` and `mock` fill the same field, so giving both is a duplicate even though the
    // spellings differ.
    EXPECT_EQ(core::test_support::yaml_error_without_position<SoapNodeSpec>(
                  "{id: s, url: u, body: b, use_mock: true, mock: false}"),
              "duplicate field `mock`");
}

TEST(SoapNodeSpecCheck, BuildsTheSoapCallWithDefaults) {
    auto call = check(node());
    ASSERT_TRUE(call) << call.error().message;
    // With only id, url and body given, the call gets version 1.1, default response options,
    // `body_only` true and faults that fail the node.
    EXPECT_EQ(*call, (SoapCall{"<GetOrder/>", std::nullopt, std::nullopt, SoapVersion::v1_1, std::nullopt,
                               ResponseOptions{}, true, OnFault::fail, "soap_response"}));

    // Choice words are trimmed before matching, but body and password keep their blanks exactly. A
    // header of only blanks becomes absent.
    auto full = check(node({{"version", " 1.2 "},
                            {"body", "  <GetOrder/>  "},
                            {"action", "urn:get"},
                            {"header", "  "},
                            {"on_fault", " emit "},
                            {"wsse", {{"username", "svc"}, {"password", " ${secret:soap_pw} "}}},
                            {"response", {{"typed", true}, {"body_only", false}, {"arrays", {"Line"}}}}}));
    ASSERT_TRUE(full) << full.error().message;
    EXPECT_EQ(full->version, SoapVersion::v1_2);
    EXPECT_EQ(full->body, "  <GetOrder/>  ");
    EXPECT_EQ(full->action, "urn:get");
    EXPECT_EQ(full->header, std::nullopt);
    EXPECT_EQ(full->on_fault, OnFault::emit);
    // Without a `password_type` the form is text. The padded password is accepted as a single
    // reference and still carried over with its blanks.
    EXPECT_EQ(full->wsse, (WsseCredentials{"svc", " ${secret:soap_pw} ", std::nullopt, WssePasswordForm::text}));
    // Prefix and text key were not given, so they take their defaults. `body_only` is set beside
    // them in the input but lands on the call itself, not in these options.
    EXPECT_EQ(full->response, (ResponseOptions{"@", "#text", {"Line"}, true, true}));
    EXPECT_FALSE(full->body_only);

    // An empty text and a null select the default version, the same one as an explicit "1.1".
    for (const auto& [version, want] : {std::pair<json, SoapVersion>{"", SoapVersion::v1_1},
                                        {nullptr, SoapVersion::v1_1},
                                        {"1.1", SoapVersion::v1_1}}) {
        auto r = check(node({{"version", version}}));
        ASSERT_TRUE(r) << version;
        EXPECT_EQ(r->version, want);
    }
    auto digest = check(
        node({{"wsse", {{"username", "${SOAP_USER}"}, {"password", "${SOAP_PW}"}, {"password_type", " digest "}}}}));
    ASSERT_TRUE(digest) << digest.error().message;
    // The form comes from the trimmed word, while `password_type` keeps the text as it was
    // written.
    EXPECT_EQ(digest->wsse->form, WssePasswordForm::digest);
    EXPECT_EQ(digest->wsse->password_type, " digest ");
}

TEST(SoapNodeSpecCheck, RefusalsInCheckOrder) {
    const std::string single =
        "soap node 's1': wsse.password is a secret and must be a single environment reference such as "
        "${SOAP_PASSWORD} or ${secret:soap_password}";
    const std::string envelope =
        "soap node 's1': `wsse` adds a <Header>, so `body` must be the content of <Body>, not a whole <Envelope>";
    // `more` is merged last, so a row can replace the username or add a password type.
    auto wsse = [](std::string password, json more = json::object()) {
        json w{{"username", "svc"}, {"password", std::move(password)}};
        w.update(more);
        return json{{"wsse", w}};
    };
    struct Case {
        json extra;
        std::string message;
    };
    // Several rows break two rules to fix the order: version, body, on_fault, password type,
    // username, password. The password must be exactly one reference, so a literal, two
    // references, leading text, a lower-case variable name and the `var:` prefix are all refused.
    // A username may mix text with references, but `${site}` is neither an environment variable
    // nor a secret. The last two rows differ in `wsse`: a whole envelope is refused only with it.
    const Case cases[] = {
        {{{"version", " 1.0 "}, {"body", " "}}, "soap node 's1': version must be \"1.1\" or \"1.2\", got '1.0'"},
        {{{"body", " \n "}, {"on_fault", "x"}}, "soap node 's1': `body` (the XML inside <Body>) is required"},
        {{{"on_fault", "Emit"}}, "soap node 's1': on_fault must be \"fail\" or \"emit\", got 'Emit'"},
        {wsse("${P}", {{"password_type", " Digest "}, {"username", ""}}),
         "soap node 's1': wsse.password_type must be \"text\" or \"digest\", got 'Digest'"},
        {wsse("literal", {{"username", "  "}}), "soap node 's1': wsse.username is required"},
        {wsse("literal"), single},
        {wsse("${soap_password}"), single},
        {wsse("${A}${B}"), single},
        {wsse("${var:SOAP_PW}"), single},
        {wsse("x${SOAP_PW}"), single},
        {wsse("${SOAP_PW}", {{"username", "svc-${site}"}}),
         "soap node 's1': wsse: auth (basic): 'username' may only reference environment variables like "
         "${NETSUITE_TOKEN_SECRET} or secrets like ${secret:netsuite_token}, got ${site}"},
        {wsse("${SOAP_PW}", {{"username", "svc\nx"}}),
         "soap node 's1': wsse: auth (basic): 'username' contains a line break"},
        {json{{"wsse", {{"username", "svc"}, {"password", "${SOAP_PW}"}}},
              {"body",
               "<?xml version=\"1.0\"?>\n<soapenv:Envelope xmlns:soapenv=\"x\"><soapenv:Body/></soapenv:Envelope>"}},
         envelope},
        {json{{"body", "<?xml version=\"1.0\"?><s:Envelope/>"}}, ""},
    };
    for (const auto& c : cases) {
        auto r = check(node(c.extra));
        // An empty message stands for success, which only the last row expects.
        EXPECT_EQ(r ? "" : r.error().message, c.message) << c.extra.dump();
    }
}

TEST(IsWholeEnvelope, RootElementNamedEnvelope) {
    struct Case {
        std::string_view xml;
        bool want;
    };
    // Leading blanks and a closed XML declaration are skipped, then the name after the last colon
    // must be exactly `Envelope`, so `<a:b:Envelope>` counts while `<EnvelopeX>` and `<envelope>`
    // do not. Only the root is considered, not a nested element. The tag need not be closed, but a
    // declaration without its end gives false even if an envelope follows.
    const Case cases[] = {
        {"<Envelope>", true},
        {" \n<soap:Envelope xmlns:soap=\"x\">", true},
        {"<?xml version=\"1.0\"?>  <S:Envelope/>", true},
        {"\xE2\x80\x83<a:b:Envelope>", true},
        {"<Envelope", true},
        {"<?xml version=\"1.0\"?>", false},
        {"<?xml version=\"1.0\"?>  ", false},
        {"<?xml no end <Envelope>", false},
        {"<envelope>", false},
        {"<EnvelopeX>", false},
        {"<GetOrder><Envelope/></GetOrder>", false},
        {"Envelope", false},
        {"", false},
        {"<", false},
    };
    for (const auto& c : cases) EXPECT_EQ(is_whole_envelope(c.xml), c.want) << c.xml;
}

}  // namespace
}  // namespace kelm::pipeline::nodes::soap
