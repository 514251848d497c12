/*
 * Checks how Fault elements of both SOAP versions become records. Small helpers wrap a fragment in
 * an envelope, parse it and find the Fault, so each table row states just the fragment and the
 * record expected from it.
 */
#include "nodes/soap/wsdl/soap_fault.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "xml/xml_value.hpp"

namespace kelm::pipeline::soap {
namespace {

using nlohmann::json;

// Uses EXPECT because ASSERT can't be used in a function that returns a value; a missing element
// is recorded as a failure and an empty record is returned. The parsed document dies on return,
// which is fine since a `SoapFault` holds its own strings and JSON.
SoapFault read_fault(const std::string& envelope, const nodes::soap::ResponseOptions& options = {}) {
    xml::XmlDocument doc;
    EXPECT_TRUE(xml::parse_xml(envelope, doc));
    const auto body = xml::find_child_element(doc.root(), "Body");
    EXPECT_TRUE(body);
    const auto fault = body ? xml::find_child_element(*body, "Fault") : std::nullopt;
    EXPECT_TRUE(fault);
    return fault ? soap_fault_to_error(*fault, options) : SoapFault{};
}

std::string v11(const std::string& fault) {
    return R"(<soap:Envelope xmlns:soap="http://schemas.xmlsoap.org/soap/envelope/"><soap:Body><soap:Fault>)" + fault +
           "</soap:Fault></soap:Body></soap:Envelope>";
}

// Declares the prefix "m" on the envelope, so fragments can use it in element names without
// declaring it.
std::string v12(const std::string& fault) {
    return R"(<env:Envelope xmlns:env="http://www.w3.org/2003/05/soap-envelope" xmlns:m="urn:m"><env:Body><env:Fault>)" +
           fault + "</env:Fault></env:Body></env:Envelope>";
}

// The expected fields are code, string, actor and detail, in that order. With the default options,
// prefixes are stripped and numbers stay text, so m:code with 42 reads as "code": "42". The detail
// element itself adds no level: its children are the top keys. The comment and instruction rows
// show that text counts only as the first child, and the last row that `faultcode` wins even among
// 1.2 elements.
TEST(SoapFault, ReadsBothVersions) {
    const struct {
        const char* name;
        std::string envelope;
        SoapFault expected;
    } cases[] = {
        {"1.1 without detail",
         v11("<faultcode>soap:Server</faultcode><faultstring> boom </faultstring>"),
         {"soap:Server", "boom", std::nullopt, nullptr}},
        {"1.1 actor and detail",
         v11("<faultcode>soap:Client</faultcode><faultstring>bad</faultstring><faultactor>urn:gw</faultactor>"
             "<detail><m:Err xmlns:m=\"urn:m\"><m:code>42</m:code></m:Err></detail>"),
         {"soap:Client", "bad", "urn:gw", json{{"Err", {{"code", "42"}}}}}},
        {"1.1 blank actor, string not led by text",
         v11("<faultcode>c</faultcode><faultstring><b>x</b>text</faultstring><faultactor>  </faultactor>"),
         {"c", "", std::nullopt, nullptr}},
        {"1.1 string led by a comment",
         v11("<faultcode>c</faultcode><faultstring><!-- note -->boom</faultstring>"),
         {"c", "", std::nullopt, nullptr}},
        {"1.1 code led by an instruction",
         v11("<faultcode><?p x?>c</faultcode><faultstring>s</faultstring>"),
         {"", "s", std::nullopt, nullptr}},
        {"1.1 CDATA string",
         v11("<faultcode>c</faultcode><faultstring><![CDATA[ a<b ]]></faultstring>"),
         {"c", "a<b", std::nullopt, nullptr}},
        {"1.2 with subcode",
         v12("<env:Code><env:Value>env:Sender</env:Value><env:Subcode><env:Value>m:BadOrder</env:Value>"
             "<env:Subcode><env:Value>m:Deeper</env:Value></env:Subcode></env:Subcode></env:Code>"
             "<env:Reason><env:Text xml:lang=\"en\">no such order</env:Text></env:Reason>"
             "<env:Role>urn:role</env:Role><env:Detail><m:id>7</m:id></env:Detail>"),
         {"env:Sender/m:BadOrder", "no such order", "urn:role", json{{"id", "7"}}}},
        {"1.2 reason led by a comment",
         v12("<env:Code><env:Value>env:Sender</env:Value></env:Code>"
             "<env:Reason><env:Text><!--x-->why</env:Text></env:Reason>"),
         {"env:Sender", "", std::nullopt, nullptr}},
        {"1.2 bare",
         v12("<env:Code><env:Value>env:Receiver</env:Value></env:Code>"),
         {"env:Receiver", "", std::nullopt, nullptr}},
        {"1.2 nothing", v12(""), {"", "", std::nullopt, nullptr}},
        {"both forms read as 1.1",
         v12("<env:Code><env:Value>env:Sender</env:Value></env:Code><faultcode>old</faultcode>"),
         {"old", "", std::nullopt, nullptr}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(read_fault(c.envelope), c.expected);
    }
}

TEST(SoapFault, DetailFollowsTheResponseOptions) {
    nodes::soap::ResponseOptions options;
    options.strip_prefixes = false;
    options.typed = true;
    const auto fault =
        read_fault(v11("<faultcode>c</faultcode><detail><m:n xmlns:m=\"urn:m\">5</m:n></detail>"), options);
    // Both options show in one value: the key keeps its prefix as "m:n", and 5 is a number where
    // the default would give the string "5".
    EXPECT_EQ(fault.detail, (json{{"m:n", 5}}));
}

}  // namespace
}  // namespace kelm::pipeline::soap
