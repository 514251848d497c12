/*
 * Runs the settings check on JSON nodes and compares either the whole compiled call or the exact
 * error message. A small valid node is the base; each test lays its own keys over it, reads the
 * result into a spec and passes that to the check. The first test covers defaults, trimming and
 * values kept as written. The second is a table of refusals whose early rows break two rules at
 * once, so the message also shows which rule runs first.
 */
#include "nodes/soap/soap_node_check.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "core/core_test_support.hpp"

namespace kelm::pipeline::nodes::soap {
namespace {

using nlohmann::json;

// The base node passes the check as it stands, so a failure comes from the keys a test adds.
json node(json extra = json::object()) {
    json v{{"id", "s1"}, {"url", "https://ws.example.com/soap"}, {"body", "<GetOrder/>"}};
    // Top-level keys are replaced whole, not merged: a given `response` or `wsse` object is
    // exactly what the reader sees.
    v.update(extra);
    return v;
}

// A node the reader refuses marks the test failed and returns an error, so an empty spec is never
// dereferenced.
Result<SoapCall> check(const json& v) {
    auto spec = core::read_json_value<SoapNodeSpec>(v);
    EXPECT_TRUE(spec) << v.dump() << ": " << (spec ? "" : spec.error().with_path());
    return spec ? check_soap_node(*spec) : fail("unreadable");
}

TEST(SoapNodeSpecCheck, BuildsTheSoapCallWithDefaults) {
    auto call = check(node());
    ASSERT_TRUE(call) << call.error().message;
    // Comparing the whole struct also catches a changed default in members the test doesn't set.
    EXPECT_EQ(*call, (SoapCall{"<GetOrder/>", std::nullopt, std::nullopt, SoapVersion::v1_1, std::nullopt,
                               ResponseOptions{}, true, OnFault::fail, "soap_response"}));

    // Keywords such as " 1.2 " and " emit " match after trimming, and a blank header becomes none.
    // Body and password keep their outer spaces, because the check judges them without rewriting
    // them.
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
    EXPECT_EQ(full->wsse, (WsseCredentials{"svc", " ${secret:soap_pw} ", std::nullopt, WssePasswordForm::text}));
    // The initialiser follows member order, so the two booleans are `strip_prefixes` and then
    // `typed`; `body_only` sits on the call itself.
    EXPECT_EQ(full->response, (ResponseOptions{"@", "#text", {"Line"}, true, true}));
    EXPECT_FALSE(full->body_only);

    // An empty string and a null both give the same version as leaving the key out.
    for (const auto& [version, want] : {std::pair<json, SoapVersion>{"", SoapVersion::v1_1},
                                        {nullptr, SoapVersion::v1_1},
                                        {"1.1", SoapVersion::v1_1}}) {
        auto r = check(node({{"version", version}}));
        ASSERT_TRUE(r) << version;
        EXPECT_EQ(r->version, want);
    }
    // A response that gives one option changes only that one.
    auto typed = check(node({{"response", {{"typed", true}}}}));
    ASSERT_TRUE(typed) << typed.error().message;
    EXPECT_EQ(typed->response, (ResponseOptions{"@", "#text", {}, true, true}));
    EXPECT_TRUE(typed->body_only);

    // The form is chosen from the trimmed word, while `password_type` keeps the text as given.
    auto digest = check(
        node({{"wsse", {{"username", "${SOAP_USER}"}, {"password", "${SOAP_PW}"}, {"password_type", " digest "}}}}));
    ASSERT_TRUE(digest) << digest.error().message;
    EXPECT_EQ(digest->wsse->form, WssePasswordForm::digest);
    EXPECT_EQ(digest->wsse->password_type, " digest ");
}

// Rows with two faults pin the order: version " 1.0 " with a blank body reports the version, and a
// blank username beside a literal password reports the username.
TEST(SoapNodeSpecCheck, RefusalsInCheckOrder) {
    const std::string single =
        "soap node 's1': wsse.password is a secret and must be a single environment reference such as "
        "${SOAP_PASSWORD} or ${secret:soap_password}";
    const std::string envelope =
        "soap node 's1': `wsse` adds a <Header>, so `body` must be the content of <Body>, not a whole <Envelope>";
    // `more` is laid over the credentials, not the node, so a row can replace the username or add
    // a password type.
    auto wsse = [](std::string password, json more = json::object()) {
        json w{{"username", "svc"}, {"password", std::move(password)}};
        w.update(more);
        return json{{"wsse", w}};
    };
    struct Case {
        json extra;
        std::string message;
    };
    // Keywords are case-sensitive ("Emit" and "Digest" are refused) and are quoted back trimmed.
    // The password must be one reference and nothing else: text around it, a second reference, a
    // lower-case variable name or a `var:` reference all give the same message. The last row holds
    // a whole envelope without `wsse`, which is accepted.
    const Case cases[] = {
        {{{"version", " 1.0 "}, {"body", " "}}, "soap node 's1': version must be \"1.1\" or \"1.2\", got '1.0'"},
        {{{"body", " \n "}, {"on_fault", "x"}}, "soap node 's1': `body` (the XML inside <Body>) is required"},
        {{{"version", "1.3"}}, "soap node 's1': version must be \"1.1\" or \"1.2\", got '1.3'"},
        {{{"on_fault", "Emit"}}, "soap node 's1': on_fault must be \"fail\" or \"emit\", got 'Emit'"},
        {{{"on_fault", "EMIT"}}, "soap node 's1': on_fault must be \"fail\" or \"emit\", got 'EMIT'"},
        {wsse("${P}", {{"password_type", " Digest "}, {"username", ""}}),
         "soap node 's1': wsse.password_type must be \"text\" or \"digest\", got 'Digest'"},
        {wsse("literal", {{"username", "  "}}), "soap node 's1': wsse.username is required"},
        {wsse("literal"), single},
        {wsse("${soap_password}"), single},
        {wsse("${A}${B}"), single},
        {wsse("${var:SOAP_PW}"), single},
        {wsse("x${SOAP_PW}"), single},
        {wsse("${SOAP_PW} x"), single},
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
        // An empty expected message stands for a node that passes.
        EXPECT_EQ(r ? "" : r.error().message, c.message) << c.extra.dump();
    }
}

}  // namespace
}  // namespace kelm::pipeline::nodes::soap
