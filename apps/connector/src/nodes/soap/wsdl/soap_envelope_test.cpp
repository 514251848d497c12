/*
 * Pins the exact text of the envelope, the WS-Security block and the HTTP headers of a SOAP
 * request. The first tests call the string writers directly with fixed input. The fixture tests go
 * through `build_soap_request`, which renders a call's placeholders from a record and an
 * environment, then returns the body and fills the caller's header list, or returns an error. The
 * two expected security blocks are first checked against their writer; the digest one then serves
 * as header content in the envelope test.
 */
#include "nodes/soap/wsdl/soap_envelope.hpp"

#include <time.h>

#include <cstdlib>
#include <optional>
#include <regex>
#include <string>

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "core/base64.hpp"
#include "core/instant.hpp"
#include "core/text_forms.hpp"
#include "flow/conn/conn_render.hpp"
#include "flow/node_env/expand_setting_refs.hpp"
#include "flow/node_env/node_env_test_support.hpp"

namespace kelm::pipeline::soap {
namespace {

using nlohmann::json;
using nodes::soap::WsseCredentials;

// Fixed nonce and time make the digest block comparable as a literal: these 16 bytes are the 24
// Base64 characters in its Nonce element.
constexpr WsseNonce kNonce = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15};
constexpr std::string_view kCreated = "2024-05-01T08:30:00Z";

// "<" and "&" are escaped in both the user name and the password. The text form has no Nonce or
// Created, though the writer is handed both. The SOAPENV prefix is used here but not declared, so
// the block is valid only inside an envelope that declares it.
const std::string kTextBlock =
    R"(<wsse:Security xmlns:wsse="http://docs.oasis-open.org/wss/2004/01/oasis-200401-wss-wssecurity-secext-1.0.xsd" )"
    R"(xmlns:wsu="http://docs.oasis-open.org/wss/2004/01/oasis-200401-wss-wssecurity-utility-1.0.xsd" )"
    R"(SOAPENV:mustUnderstand="1"><wsse:UsernameToken><wsse:Username>a&lt;b&amp;c</wsse:Username>)"
    R"(<wsse:Password Type="http://docs.oasis-open.org/wss/2004/01/oasis-200401-wss-username-token-profile-1.0#PasswordText">)"
    R"(p&amp;&lt;w</wsse:Password></wsse:UsernameToken></wsse:Security>)";

// The digest form writes the nonce and creation time next to the password, since a receiver needs
// both to compute the same digest.
const std::string kDigestBlock =
    R"(<wsse:Security xmlns:wsse="http://docs.oasis-open.org/wss/2004/01/oasis-200401-wss-wssecurity-secext-1.0.xsd" )"
    R"(xmlns:wsu="http://docs.oasis-open.org/wss/2004/01/oasis-200401-wss-wssecurity-utility-1.0.xsd" )"
    R"(SOAPENV:mustUnderstand="1"><wsse:UsernameToken><wsse:Username>alice</wsse:Username>)"
    R"(<wsse:Password Type="http://docs.oasis-open.org/wss/2004/01/oasis-200401-wss-username-token-profile-1.0#PasswordDigest">)"
    R"(2MZYLW8Vw2+Eg4Qn8z2dH32x7T0=</wsse:Password>)"
    R"(<wsse:Nonce EncodingType="http://docs.oasis-open.org/wss/2004/01/oasis-200401-wss-soap-message-security-1.0#Base64Binary">)"
    R"(AAECAwQFBgcICQoLDA0ODw==</wsse:Nonce><wsu:Created>2024-05-01T08:30:00Z</wsu:Created>)"
    R"(</wsse:UsernameToken></wsse:Security>)";

TEST(WsseHeader, TextAndDigestFormsByteForByte) {
    EXPECT_EQ(write_wsse_header("a<b&c", "p&<w", WssePasswordForm::text, kCreated, kNonce), kTextBlock);
    // Digest = Base64(SHA-1(nonce || created || password)).
    EXPECT_EQ(write_wsse_header("alice", "secret", WssePasswordForm::digest, kCreated, kNonce), kDigestBlock);
}

TEST(SoapEnvelope, WrapsByVersionWithAndWithoutHeader) {
    const std::string v11 =
        R"(<?xml version="1.0" encoding="UTF-8"?><SOAPENV:Envelope xmlns:SOAPENV="http://schemas.xmlsoap.org/soap/envelope/">)"
        R"(<SOAPENV:Body><m:Get xmlns:m="urn:m"/></SOAPENV:Body></SOAPENV:Envelope>)";
    // A header of nothing but white space counts as none, so no Header element is written.
    EXPECT_EQ(soap_envelope(SoapVersion::v1_1, R"(<m:Get xmlns:m="urn:m"/>)", " \n\t"), v11);
    const std::string v12 =
        R"(<?xml version="1.0" encoding="UTF-8"?><SOAPENV:Envelope xmlns:SOAPENV="http://www.w3.org/2003/05/soap-envelope">)"
        R"(<SOAPENV:Header> <h/> </SOAPENV:Header><SOAPENV:Body> <b/> </SOAPENV:Body></SOAPENV:Envelope>)";
    // Blanks around real content are kept as given: being blank decides whether the Header element
    // exists, not how its content is written.
    EXPECT_EQ(soap_envelope(SoapVersion::v1_2, " <b/> ", " <h/> "), v12);
    const std::string secured =
        R"(<?xml version="1.0" encoding="UTF-8"?><SOAPENV:Envelope xmlns:SOAPENV="http://schemas.xmlsoap.org/soap/envelope/">)"
        "<SOAPENV:Header>" +
        kDigestBlock + "</SOAPENV:Header><SOAPENV:Body><b/></SOAPENV:Body></SOAPENV:Envelope>";
    // The security block goes in as markup, without a second escaping.
    EXPECT_EQ(soap_envelope(SoapVersion::v1_1, "<b/>", kDigestBlock), secured);

    // A body that already is an envelope comes back unchanged. The XML declaration and the blanks
    // after it don't hide the root, and the prefix "s" doesn't matter. The header argument is left
    // out of the result, which is why `build_soap_request` has to refuse that combination.
    const std::string whole = "<?xml version=\"1.0\"?>  <s:Envelope xmlns:s=\"urn:x\"><s:Body/></s:Envelope>";
    EXPECT_EQ(soap_envelope(SoapVersion::v1_2, whole, kDigestBlock), whole);
    // A comment first: its name is "!--", so the text is wrapped.
    const std::string commented = "<!-- c --><Envelope/>";
    EXPECT_NE(soap_envelope(SoapVersion::v1_1, commented, ""), commented);
}

struct HeaderCase {
    const char* name;
    SoapVersion version;
    // None and an empty string give the same 1.1 result, a SOAPAction of two quotes. In 1.2, none
    // leaves the `action` parameter out.
    std::optional<std::string> action;
    // Headers set before the call. They win over the generated ones, with names compared
    // regardless of case.
    HeaderList given;
    HeaderList expected;
};

TEST(SoapHeaders, ContentTypeAndActionByVersion) {
    // The action ends up inside a quoted string, so its own quotes are dropped and its backslashes
    // doubled. In the 1.2 backslash case the action is urn:a, one backslash, a quote, then b; it
    // becomes urn:a, two backslashes, b. A single backslash at the end would escape the closing
    // quote. With its own content-type, a 1.2 request carries no action, as that header is the one
    // place for it.
    const HeaderCase cases[] = {
        {"1.1 with action",
         SoapVersion::v1_1,
         "urn:a/\"Get\"",
         {},
         {{"Content-Type", "text/xml; charset=utf-8"}, {"SOAPAction", "\"urn:a/Get\""}}},
        {"1.1 without action",
         SoapVersion::v1_1,
         std::nullopt,
         {},
         {{"Content-Type", "text/xml; charset=utf-8"}, {"SOAPAction", "\"\""}}},
        {"1.1 empty action",
         SoapVersion::v1_1,
         "",
         {},
         {{"Content-Type", "text/xml; charset=utf-8"}, {"SOAPAction", "\"\""}}},
        {"1.1 own SOAPACTION",
         SoapVersion::v1_1,
         "urn:a",
         {{"SOAPACTION", "mine"}},
         {{"SOAPACTION", "mine"}, {"Content-Type", "text/xml; charset=utf-8"}}},
        {"1.2 with action",
         SoapVersion::v1_2,
         "urn:a/\"Get\"",
         {},
         {{"Content-Type", "application/soap+xml; charset=utf-8; action=\"urn:a/Get\""}}},
        {"1.1 action ending in a backslash",
         SoapVersion::v1_1,
         "urn:a\\",
         {},
         {{"Content-Type", "text/xml; charset=utf-8"}, {"SOAPAction", "\"urn:a\\\\\""}}},
        {"1.2 action with a backslash",
         SoapVersion::v1_2,
         "urn:a\\\"b",
         {},
         {{"Content-Type", "application/soap+xml; charset=utf-8; action=\"urn:a\\\\b\""}}},
        {"1.2 without action",
         SoapVersion::v1_2,
         std::nullopt,
         {},
         {{"Content-Type", "application/soap+xml; charset=utf-8"}}},
        {"1.2 own content-type",
         SoapVersion::v1_2,
         "urn:a",
         {{"content-type", "text/plain"}},
         {{"content-type", "text/plain"}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Copied because `add_soap_headers` changes the list in place and the table is const.
        HeaderList headers = c.given;
        add_soap_headers(headers, c.version, c.action);
        EXPECT_EQ(headers, c.expected);
    }
}

class SoapRequestStep : public ::testing::Test {
protected:
    // The last argument of `setenv` overwrites a value the host may already have, so the expected
    // "alice" and "s3cret" hold everywhere.
    void SetUp() override {
        ::setenv("KELM_SOAP_TEST_USER", "alice", 1);
        ::setenv("KELM_SOAP_TEST_PW", "s3cret", 1);
        env_ = node_env::testing_support::env_with({}, nullptr);
        // References to these two names expand; the failure test below uses a name outside this
        // list to get an error.
        env_->env_names = {"KELM_SOAP_TEST_USER", "KELM_SOAP_TEST_PW"};
    }
    // The body and the action both hold the `id` placeholder, so one record value shows how each
    // place renders it.
    SoapCall call(SoapVersion version) const {
        SoapCall c;
        c.version = version;
        c.body = "<m:Get xmlns:m=\"urn:m\"><id>${id}</id></m:Get>";
        c.action = "urn:get/${id}";
        return c;
    }
    std::shared_ptr<node_env::HttpEnv> env_;
    // Each value tests one rule: `id` needs escaping in XML, `nl` has a line break that a header
    // value can't carry, and `broken` is an unclosed element that can't be inserted as XML.
    const json record_ = {{"id", "a<b"}, {"nl", "x\ny"}, {"broken", "<open>"}};
};

TEST_F(SoapRequestStep, RendersFromTheRecord) {
    HeaderList headers;
    auto request = build_soap_request(call(SoapVersion::v1_1), record_, *env_, headers, false);
    ASSERT_TRUE(request) << request.error().message;
    EXPECT_EQ(
        request->body,
        R"(<?xml version="1.0" encoding="UTF-8"?><SOAPENV:Envelope xmlns:SOAPENV="http://schemas.xmlsoap.org/soap/envelope/">)"
        R"(<SOAPENV:Body><m:Get xmlns:m="urn:m"><id>a&lt;b</id></m:Get></SOAPENV:Body></SOAPENV:Envelope>)");
    // The same `id` that was escaped in the body stands unescaped here, because an HTTP header is
    // not XML.
    EXPECT_EQ(headers, (HeaderList{{"Content-Type", "text/xml; charset=utf-8"}, {"SOAPAction", "\"urn:get/a<b\""}}));
}

// A record's fragment that is a whole envelope, built upstream, is sent as
// it stands; but not when that would leave out the node's own header or
// WS-Security block: the record is refused instead.
TEST_F(SoapRequestStep, ARecordsWholeEnvelopeGoesAsItIsOnlyWithoutTheNodesHeaders) {
    // Uses another prefix than the node's own SOAPENV, so the envelope must be recognised by its
    // local name.
    const std::string whole = "<s:Envelope xmlns:s=\"urn:s\"><s:Body><m:Get xmlns:m=\"urn:m\"/></s:Body></s:Envelope>";
    const std::string refusal =
        "the body as rendered is a whole <Envelope>, which would be sent without the node's `header` and `wsse`: "
        "let the record give what goes inside <Body>";
    const struct {
        const char* name;
        bool header, wsse;
        std::string payload;
        std::optional<std::string> error;  // else the body is sent as it stands (whole) or wrapped
    } cases[] = {
        {"a whole envelope, nothing of the node's", false, false, whole, std::nullopt},
        {"a whole envelope beside a header", true, false, whole, refusal},
        {"a whole envelope beside wsse", false, true, whole, refusal},
        {"a fragment beside both", true, true, "<m:Get xmlns:m=\"urn:m\"/>", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SoapCall call = this->call(SoapVersion::v1_1);
        // The whole body is one placeholder, so whether it is an envelope can be known only after
        // rendering. The `xml:` form inserts the value as markup instead of escaping it.
        call.body = "${xml:payload}";
        if (c.header) call.header = "<t:Tenant xmlns:t=\"urn:t\">acme</t:Tenant>";
        if (c.wsse)
            call.wsse = WsseCredentials{"${KELM_SOAP_TEST_USER}", "${KELM_SOAP_TEST_PW}", "PasswordText",
                                        WssePasswordForm::text};
        HeaderList headers;
        auto request = build_soap_request(call, json{{"payload", c.payload}}, *env_, headers, false);
        if (c.error) {
            ASSERT_FALSE(request);
            EXPECT_EQ(request.error().message, *c.error);
            continue;
        }
        ASSERT_TRUE(request) << request.error().message;
        if (c.payload == whole) {
            EXPECT_EQ(request->body, whole);
        } else {
            // Reached by the fragment case, which sets both a header and credentials, so the user
            // name, the header and the wrapped body must all be present.
            EXPECT_NE(request->body.find("<wsse:Username>alice</wsse:Username>"), std::string::npos);
            EXPECT_NE(request->body.find("acme</t:Tenant></SOAPENV:Header>"), std::string::npos);
            EXPECT_NE(request->body.find("<SOAPENV:Body>" + c.payload + "</SOAPENV:Body>"), std::string::npos);
        }
    }
}

TEST_F(SoapRequestStep, WsseBlockComesFirstAndADryRunMasksThePassword) {
    auto c = call(SoapVersion::v1_2);
    c.header = "<trace/>";
    c.wsse = WsseCredentials{"${KELM_SOAP_TEST_USER}", "${KELM_SOAP_TEST_PW}", "PasswordText", WssePasswordForm::text};
    // The same call is built twice with only the dry-run flag changed, so a difference in the
    // password comes from the flag.
    for (const bool dry_run : {false, true}) {
        SCOPED_TRACE(dry_run);
        HeaderList headers;
        auto request = build_soap_request(c, record_, *env_, headers, dry_run);
        ASSERT_TRUE(request) << request.error().message;
        // Searching for the two opening tags together proves that nothing precedes the security
        // block; the search for its end followed by the trace element proves that the node's
        // header comes next.
        const auto header_at = request->body.find("<SOAPENV:Header><wsse:Security ");
        ASSERT_NE(header_at, std::string::npos);
        EXPECT_NE(request->body.find("<wsse:Username>alice</wsse:Username>"), std::string::npos);
        EXPECT_NE(request->body.find("</wsse:Security><trace/></SOAPENV:Header>"), std::string::npos);
        // Both forms are looked for, so a body holding both the password and the mask fails as
        // surely as one holding neither.
        const bool clear = request->body.find(">s3cret</wsse:Password>") != std::string::npos;
        const bool masked = request->body.find(">***</wsse:Password>") != std::string::npos;
        EXPECT_EQ(clear, !dry_run);
        EXPECT_EQ(masked, dry_run);
        EXPECT_EQ(request->body.find("wsse:Nonce"), std::string::npos);
    }

    // The same credentials in digest form, built as a dry run, where the mask must replace the
    // password before hashing.
    c.wsse->form = WssePasswordForm::digest;
    HeaderList headers;
    auto request = build_soap_request(c, record_, *env_, headers, true);
    ASSERT_TRUE(request);
    // The digest is over the nonce and creation time written beside it, and "***".
    std::smatch m;
    // The test does not choose the nonce or the time, so it reads them back: group 1 is the
    // digest, 2 the nonce, 3 the creation time. The header is then written again from groups 2 and
    // 3 and compared.
    ASSERT_TRUE(std::regex_search(request->body, m,
                                  std::regex("#PasswordDigest\">([^<]+)</wsse:Password><wsse:Nonce [^>]+>([^<]+)</"
                                             "wsse:Nonce><wsu:Created>(\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\dZ)<")));
    auto nonce = core::base64_decode(m[2].str());
    ASSERT_TRUE(nonce);
    // Must hold before the copy below, which has no bound of its own; a failed ASSERT leaves the
    // test first.
    ASSERT_EQ(nonce->size(), 16U);
    WsseNonce bytes{};
    std::copy(nonce->begin(), nonce->end(), bytes.begin());
    // Found in the body only if the digest was made over this nonce, this time and "***"; a digest
    // of the real password would differ.
    const std::string expected = write_wsse_header("alice", "***", WssePasswordForm::digest, m[3].str(), bytes);
    EXPECT_NE(request->body.find(expected), std::string::npos);
}

// The creation time is UTC on a host whose zone is not: a receiver checking
// freshness would refuse a local time labelled "Z".
TEST_F(SoapRequestStep, WsseCreationTimeIsUtcWhateverTheHostZone) {
    // Copied into a string at once, because the `setenv` call below may invalidate the pointer
    // that `getenv` returned.
    const char* before_tz = std::getenv("TZ");
    const std::optional<std::string> saved = before_tz ? std::optional<std::string>(before_tz) : std::nullopt;
    ::setenv("TZ", "Asia/Tokyo", 1);
    ::tzset();
    auto c = call(SoapVersion::v1_1);
    // The digest form is used because the text form writes no creation time.
    c.wsse = WsseCredentials{"alice", "s3cret", std::nullopt, WssePasswordForm::digest};
    HeaderList headers;
    // The clock is read just before and just after the build, so the written time must lie between
    // the two. Tokyo is nine hours ahead of UTC: at 08:30 UTC a local time would read 17:30 and
    // fail the upper bound. Timestamps of one fixed-width form sort as strings in time order.
    const std::string earliest = core::ms_to_rfc3339(core::Instant::now().unix_millis());
    auto request = build_soap_request(c, record_, *env_, headers, false);
    const std::string latest = core::ms_to_rfc3339(core::Instant::now().unix_millis());
    // The zone is restored before the first ASSERT, since a failed one returns from the test and
    // would leave later tests in this process on Tokyo time.
    if (saved)
        ::setenv("TZ", saved->c_str(), 1);
    else
        ::unsetenv("TZ");
    ::tzset();
    ASSERT_TRUE(request) << request.error().message;
    std::smatch m;
    ASSERT_TRUE(std::regex_search(request->body, m, std::regex("<wsu:Created>([^<]+)</wsu:Created>")));
    EXPECT_GE(m[1].str(), earliest);
    EXPECT_LE(m[1].str(), latest);
}

TEST_F(SoapRequestStep, RenderingAndExpansionFailuresStopTheCallWithTheirMessages) {
    auto with_action = call(SoapVersion::v1_1);
    with_action.action = "urn:${nl}";
    auto with_fragment = call(SoapVersion::v1_1);
    with_fragment.body = "<a>${xml:broken}</a>";
    auto with_header = call(SoapVersion::v1_1);
    with_header.header = "<h>${xml:broken}</h>";
    auto with_password = call(SoapVersion::v1_1);
    with_password.wsse = WsseCredentials{"alice", "${KELM_SOAP_NOT_ALLOWED}", std::nullopt, WssePasswordForm::text};
    const struct {
        const char* name;
        const SoapCall& call;
        // Taken from the renderer itself rather than written as a literal, so the test checks that
        // `build_soap_request` passes the message on unchanged, whatever its wording.
        Result<std::string> expected;
    } cases[] = {
        {"action", with_action, conn::render_conn_value("urn:${nl}", record_, conn::RenderMode::Header, *env_)},
        {"body", with_fragment, conn::render_conn_value("<a>${xml:broken}</a>", record_, conn::RenderMode::Xml, *env_)},
        {"header", with_header, conn::render_conn_value("<h>${xml:broken}</h>", record_, conn::RenderMode::Xml, *env_)},
        {"password", with_password, node_env::expand_setting_refs("${KELM_SOAP_NOT_ALLOWED}", *env_, "http auth")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Guards the table: if the renderer accepted the input, there would be no error to compare
        // with below.
        ASSERT_FALSE(c.expected);
        HeaderList headers;
        const auto request = build_soap_request(c.call, record_, *env_, headers, false);
        ASSERT_FALSE(request);
        EXPECT_EQ(request.error().message, c.expected.error().message);
        // A failed build must leave the caller's list untouched, so headers may be added only
        // after every step that can fail, the password's expansion included.
        EXPECT_TRUE(headers.empty());
    }
}

}  // namespace
}  // namespace kelm::pipeline::soap
