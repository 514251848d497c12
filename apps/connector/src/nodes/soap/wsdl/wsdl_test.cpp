/*
 * Feeds inline WSDL text to parse_wsdl and compares the listed operations field by field, or the
 * refusal message. One handwritten document covers several bindings and ports together; the other
 * tests build theirs from small string helpers, so that a single trait differs between the rows of
 * a table. The listing is a product, operations of a binding times the ports that name it, and
 * several tests use that to reach the 10000 operation and 16 MiB bounds from a small document.
 * Tests over very large documents check the result only, not the time taken.
 */
#include "nodes/soap/wsdl/wsdl.hpp"

#include <string>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "core/heap_peak_test_support.hpp"

namespace kelm::pipeline::soap {
namespace {

// One port type behind a SOAP 1.1 binding (document), a SOAP 1.2 binding
// (rpc by default, one operation back to document) and an HTTP binding.
const std::string kOrdersWsdl = R"(<?xml version="1.0" encoding="UTF-8"?>
<wsdl:definitions xmlns:wsdl="http://schemas.xmlsoap.org/wsdl/"
    xmlns:soap="http://schemas.xmlsoap.org/wsdl/soap/" xmlns:soap12="http://schemas.xmlsoap.org/wsdl/soap12/"
    xmlns:http="http://schemas.xmlsoap.org/wsdl/http/" xmlns:xs="http://www.w3.org/2001/XMLSchema"
    xmlns:tns="urn:orders" targetNamespace="urn:orders&amp;&quot;x">
  <wsdl:types>
    <xs:schema targetNamespace="urn:orders">
      <xs:element name="GetOrder">
        <xs:complexType><xs:sequence>
          <xs:element name="id" type="xs:string"/>
          <xs:element name="customer"><xs:complexType><xs:sequence>
            <xs:element name="name" type="xs:string"/><xs:element name="city" type="xs:string"/>
          </xs:sequence></xs:complexType></xs:element>
          <xs:element name="address" type="tns:Address"><xs:annotation/></xs:element>
          <xs:element ref="tns:note"/>
          <xs:element type="xs:string"/>
        </xs:sequence></xs:complexType>
      </xs:element>
    </xs:schema>
  </wsdl:types>
  <wsdl:message name="GetOrderIn"><wsdl:part name="wrong" type="xs:string"/></wsdl:message>
  <wsdl:message name="GetOrderIn"><wsdl:part name="parameters" element="tns:GetOrder"/></wsdl:message>
  <wsdl:message name="CancelIn"><wsdl:part name="id" type="xs:string"/><wsdl:part name="qty" type="xs:int"/></wsdl:message>
  <wsdl:portType name="OrdersPort">
    <wsdl:operation name="GetOrder"><wsdl:input message="tns:GetOrderIn"/></wsdl:operation>
    <wsdl:operation name="Cancel"><wsdl:input message="CancelIn"/></wsdl:operation>
  </wsdl:portType>
  <wsdl:binding name="Soap11" type="tns:OrdersPort">
    <soap:binding style="document" transport="http://schemas.xmlsoap.org/soap/http"/>
    <wsdl:operation name="GetOrder"><soap:operation soapAction="urn:orders/GetOrder"/></wsdl:operation>
  </wsdl:binding>
  <wsdl:binding name="Soap12" type="tns:OrdersPort">
    <soap12:binding style="rpc" transport="http://schemas.xmlsoap.org/soap/http"/>
    <wsdl:operation name="Cancel"><soap12:operation soapAction="urn:orders/Cancel"/></wsdl:operation>
    <wsdl:operation name="GetOrder"><soap12:operation soapAction="urn:orders/Get12" style="document"/></wsdl:operation>
  </wsdl:binding>
  <wsdl:binding name="Http" type="tns:OrdersPort">
    <http:binding verb="POST"/>
    <wsdl:operation name="Cancel"><http:operation location="/cancel"/></wsdl:operation>
  </wsdl:binding>
  <wsdl:service name="Orders">
    <wsdl:port name="P11" binding="tns:Soap11"><soap:address location="http://h/11"/></wsdl:port>
    <wsdl:port name="NoAddress" binding="tns:Soap11"/>
    <wsdl:port name="Unbound" binding="tns:Missing"><soap:address location="http://h/x"/></wsdl:port>
    <wsdl:port name="P12" binding="tns:Soap12"><soap12:address location="http://h/12"/></wsdl:port>
    <wsdl:port name="PH" binding="Http"><http:address location="http://h/http"/></wsdl:port>
  </wsdl:service>
</wsdl:definitions>)";

// Order matters here: operations come out by port in service order, and within a port in the
// binding's order. P12 therefore lists Cancel before GetOrder although the port type declares them
// the other way round. NoAddress has no address element and Unbound names a binding that does not
// exist, so neither contributes a row.
TEST(ParseWsdl, ListsEveryOperationOfEveryPort) {
    // Two byte order marks stand before the XML declaration, and the document must still parse.
    const auto summary = parse_wsdl("\xEF\xBB\xBF\xEF\xBB\xBF" + kOrdersWsdl);
    ASSERT_TRUE(summary) << summary.error().message;
    EXPECT_EQ(summary->target_namespace, "urn:orders&\"x");
    // The skeleton follows the schema element GetOrder. Nested fields get dotted paths, as in
    // ${customer.name}; address has a named type that is not resolved, so it stays a single
    // placeholder; the ref tns:note yields note; the element with neither name nor ref is dropped.
    // Two messages are called GetOrderIn, and the later one supplies the part, which is why no
    // field named wrong appears.
    const std::string get_body =
        R"(<ns:GetOrder xmlns:ns="urn:orders"><id>${id}</id><customer><name>${customer.name}</name>)"
        R"(<city>${customer.city}</city></customer><address>${address}</address><note>${note}</note></ns:GetOrder>)";
    // CancelIn has parts with types instead of an element, so the wrapper is named after the
    // operation and lies in the target namespace. That namespace was decoded when read, to
    // urn:orders&"x, and has to be escaped again to stand inside an attribute. The same body is
    // expected for the rpc port and for the document port, so the shape depends on the parts and
    // not on the style.
    const std::string cancel_body =
        R"(<ns:Cancel xmlns:ns="urn:orders&amp;&quot;x"><id>${id}</id><qty>${qty}</qty></ns:Cancel>)";
    // The initialisers are positional and every member is a string, so reordering WsdlOperation
    // would still compile and put values in the wrong fields. The third row shows an operation's
    // own style overriding the rpc of its binding. The last row shows the defaults when no SOAP
    // element supplies a value: empty action, version 1.1 and style document.
    const std::vector<WsdlOperation> expected = {
        {"GetOrder", "urn:orders/GetOrder", "1.1", "document", "http://h/11", "P11", "Orders", get_body},
        {"Cancel", "urn:orders/Cancel", "1.2", "rpc", "http://h/12", "P12", "Orders", cancel_body},
        {"GetOrder", "urn:orders/Get12", "1.2", "document", "http://h/12", "P12", "Orders", get_body},
        {"Cancel", "", "1.1", "document", "http://h/http", "PH", "Orders", cancel_body},
    };
    EXPECT_EQ(summary->operations, expected);

    const auto as_json = wsdl_summary_json(*summary);
    EXPECT_EQ(as_json["target_namespace"], "urn:orders&\"x");
    // Whole objects are compared, so a key added to or dropped from the JSON of an operation fails
    // here as well as a wrong value. Index 1 is Cancel behind P12, the row where version and style
    // both differ from the defaults.
    EXPECT_EQ(as_json["operations"][1], (nlohmann::json{{"name", "Cancel"},
                                                        {"action", "urn:orders/Cancel"},
                                                        {"soap_version", "1.2"},
                                                        {"style", "rpc"},
                                                        {"endpoint", "http://h/12"},
                                                        {"port", "P12"},
                                                        {"service", "Orders"},
                                                        {"body", cancel_body}}));
}

// The WSDL namespace is the default one here, so child elements need no prefix. An unprefixed
// QName such as element="Op" then resolves to the WSDL namespace too, which is the xmlns:ns value
// several expected bodies carry. Callers that need another outcome write their own root or pass
// declarations in root_attrs.
std::string definitions(const std::string& root_attrs, const std::string& inner) {
    return R"(<definitions xmlns="http://schemas.xmlsoap.org/wsdl/" )" + root_attrs + ">" + inner + "</definitions>";
}

// The smallest document that still lists one operation: message, port type, binding, service and
// port, each found by name from the one that refers to it. The address has an empty location,
// which is enough for the port to count, unlike a port without any address element. The caller
// varies only the message parts and an optional types section placed ahead of them.
std::string one_operation(const std::string& message_part, const std::string& types = "") {
    return types + "<message name=\"In\">" + message_part +
           "</message><portType name=\"PT\"><operation name=\"Op\"><input message=\"In\"/></operation></portType>"
           "<binding name=\"B\" type=\"PT\"><operation name=\"Op\"/></binding>"
           "<service name=\"S\"><port name=\"P\" binding=\"B\"><address location=\"\"/></port></service>";
}

// A SOAPAction or endpoint holding a placeholder is left empty: the node
// renders both, so the WSDL's author would choose what it sends.
TEST(ParseWsdl, ActionsAndEndpointsHoldNoPlaceholder) {
    const struct {
        const char* name;
        std::string action;
        std::string location;
        std::string listed_action;
        std::string listed_endpoint;
    } cases[] = {
        {"plain", "urn:get", "https://erp.test/ws", "urn:get", "https://erp.test/ws"},
        {"a secret", "urn:get:${secret:x}", "https://erp.test/ws?k=${secret:x}", "", ""},
        {"a variable", "urn:${var:X}", "https://${ERP_HOST}/ws", "", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto summary = parse_wsdl(
            definitions("",
                        "<message name=\"In\"><part name=\"a\"/></message><portType name=\"PT\"><operation name=\"Op\">"
                        "<input message=\"In\"/></operation></portType><binding name=\"B\" type=\"PT\"><operation "
                        "name=\"Op\"><operation soapAction=\"" +
                            c.action +
                            "\"/></operation></binding><service name=\"S\"><port name=\"P\" binding=\"B\"><address "
                            "location=\"" +
                            c.location + "\"/></port></service>"));
        ASSERT_TRUE(summary) << summary.error().message;
        ASSERT_EQ(summary->operations.size(), 1U);
        EXPECT_EQ(summary->operations[0].action, c.listed_action);
        EXPECT_EQ(summary->operations[0].endpoint, c.listed_endpoint);
    }
}

// Attributes are read once per element, not once per operation listed: a
// WSDL whose service, addresses and part carry many attributes before the
// ones read, over 10,000 listed operations, is read in one pass. This holds
// the listing; its cost is the benchmark's to show.
TEST(ParseWsdl, ManyAttributesBeforeTheOnesReadAreReadOnce) {
    // Numbering the attributes a0, a1 and so on keeps them distinct, since XML forbids the same
    // attribute twice on one element and the document would be refused before the listing began.
    const auto padding = [](int n) {
        std::string out;
        for (int i = 0; i < n; ++i) out += fmt::format(" a{}=\"\"", i);
        return out;
    };
    std::string operations;
    for (int i = 0; i < 10; ++i)
        operations += fmt::format("<operation name=\"Op{}\"><input message=\"In\"/></operation>", i);
    std::string bound;
    for (int i = 0; i < 10; ++i) bound += fmt::format("<operation name=\"Op{}\"/>", i);
    // Ten operations behind 1000 ports give exactly 10000 rows, the largest count still accepted.
    // One more port would turn this into a refusal.
    std::string ports;
    for (int i = 0; i < 1000; ++i)
        ports += fmt::format("<port name=\"P{}\" binding=\"B\"><address{} location=\"https://erp.test/{}\"/></port>", i,
                             padding(50), i);
    const auto summary = parse_wsdl(definitions(
        "xmlns:t=\"urn:t\"", "<message name=\"In\"><part name=\"p\"" + padding(50) +
                                 " element=\"t:Order\"/></message>" + "<portType name=\"PT\">" + operations +
                                 "</portType><binding name=\"B\" type=\"PT\">" + bound + "</binding><service" +
                                 padding(500) + " name=\"S\">" + ports + "</service>"));
    ASSERT_TRUE(summary) << summary.error().message;
    ASSERT_EQ(summary->operations.size(), 10'000U);
    // The last row comes from the last port, so checking it shows that names and endpoints stay
    // matched to their own port through the whole list. The body is an empty wrapper because
    // t:Order is declared in no schema, while its prefix still resolves to urn:t.
    const auto& last = summary->operations.back();
    EXPECT_EQ(last.service, "S");
    EXPECT_EQ(last.port, "P999");
    EXPECT_EQ(last.endpoint, "https://erp.test/999");
    EXPECT_EQ(last.body, R"(<ns:Order xmlns:ns="urn:t"></ns:Order>)");
}

// Two ways to choose the wrapper are covered. A part with an element takes that element's local
// name and the namespace of its prefix, or the target namespace if the prefix, or the default
// namespace, is not declared. Parts without an element are wrapped by the operation name in the
// target namespace, which is empty when the root gives none. In that form a part without a name is
// skipped.
TEST(ParseWsdl, BodySkeletonNamespaces) {
    const struct {
        const char* name;
        std::string document;
        std::string body;
    } cases[] = {
        {"unprefixed element takes the default namespace",
         definitions("targetNamespace=\"urn:t\"", one_operation("<part name=\"p\" element=\"Op\"/>")),
         R"(<ns:Op xmlns:ns="http://schemas.xmlsoap.org/wsdl/"></ns:Op>)"},
        {"no default namespace: the target namespace",
         R"(<w:definitions xmlns:w="http://schemas.xmlsoap.org/wsdl/" targetNamespace="urn:t">)" +
             one_operation("<part name=\"p\" element=\"Op\"/>") + "</w:definitions>",
         R"(<ns:Op xmlns:ns="urn:t"></ns:Op>)"},
        {"undeclared prefix: the target namespace",
         definitions("targetNamespace=\"urn:t\"", one_operation("<part name=\"p\" element=\"q:Op\"/>")),
         R"(<ns:Op xmlns:ns="urn:t"></ns:Op>)"},
        {"parts without element wrap by operation",
         definitions("", one_operation("<part name=\"a\"/><part type=\"x\"/><part name=\"b\"/>")),
         R"(<ns:Op xmlns:ns=""><a>${a}</a><b>${b}</b></ns:Op>)"},
        {"empty types ends the schema search",
         definitions("", one_operation("<part name=\"p\" element=\"Op\"/>",
                                       "<types/><types><schema><element name=\"Op\"><complexType><all>"
                                       "<element name=\"x\"/></all></complexType></element></schema></types>")),
         R"(<ns:Op xmlns:ns="http://schemas.xmlsoap.org/wsdl/"></ns:Op>)"},
        {"all instead of sequence",
         definitions("", one_operation("<part name=\"p\" element=\"Op\"/>",
                                       "<types><schema><element name=\"Op\"><complexType><all>"
                                       "<element name=\"x\"/></all></complexType></element></schema></types>")),
         R"(<ns:Op xmlns:ns="http://schemas.xmlsoap.org/wsdl/"><x>${x}</x></ns:Op>)"},
        // A namespace holding "${" keeps its name, written so that the node
        // finds no placeholder in it.
        {"a target namespace holding a placeholder",
         definitions("targetNamespace=\"urn:t${secret:x}\"", one_operation("<part name=\"a\"/>")),
         R"(<ns:Op xmlns:ns="urn:t&#36;{secret:x}"><a>${a}</a></ns:Op>)"},
        {"a declared namespace holding a placeholder",
         definitions("xmlns:q=\"urn:${PLANT_DB_PASSWORD}\"", one_operation("<part name=\"p\" element=\"q:Op\"/>")),
         R"(<ns:Op xmlns:ns="urn:&#36;{PLANT_DB_PASSWORD}"></ns:Op>)"},
        // A name that would be another placeholder or break the markup is
        // left out of the skeleton.
        {"parts whose names are not plain",
         definitions("", one_operation("<part name=\"secret:PLANT_DB_PASSWORD\"/><part name=\"a&gt;&lt;b\"/>"
                                       "<part name=\"A}b\"/><part name=\"1st\"/><part name=\"ok.v-2\"/>")),
         R"(<ns:Op xmlns:ns=""><ok.v-2>${ok.v-2}</ok.v-2></ns:Op>)"},
        {"fields whose names are not plain",
         definitions("", one_operation("<part name=\"p\" element=\"Op\"/>",
                                       "<types><schema><element name=\"Op\"><complexType><sequence>"
                                       "<element name=\"var:x\"/><element name=\"x y\"/><element name=\"c\">"
                                       "<complexType><sequence><element name=\"xml:z\"/><element name=\"d\"/>"
                                       "</sequence></complexType></element></sequence></complexType></element>"
                                       "</schema></types>")),
         R"(<ns:Op xmlns:ns="http://schemas.xmlsoap.org/wsdl/"><c><d>${c.d}</d></c></ns:Op>)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto summary = parse_wsdl(c.document);
        ASSERT_TRUE(summary) << summary.error().message;
        ASSERT_EQ(summary->operations.size(), 1U);
        EXPECT_EQ(summary->operations[0].body, c.body);
        // None of these bindings states a style, so each row also checks the default.
        EXPECT_EQ(summary->operations[0].style, "document");
    }
}

// One binding of `operations` operations behind `ports` ports, each input
// the element `Big` of `fields` fields.
std::string many_ports(int operations, int ports, int fields) {
    // Every operation shares the message In and the element Big, so the document grows with the
    // sum of the three arguments while the listing grows with operations times ports, each row
    // carrying a body that grows with fields.
    std::string schema = "<types><schema><element name=\"Big\"><complexType><sequence>";
    for (int i = 0; i < fields; ++i) schema += fmt::format("<element name=\"field{}\"/>", i);
    schema += "</sequence></complexType></element></schema></types>";
    std::string port_type = "<portType name=\"PT\">";
    std::string binding = "<binding name=\"B\" type=\"PT\">";
    for (int i = 0; i < operations; ++i) {
        port_type += fmt::format("<operation name=\"Op{}\"><input message=\"In\"/></operation>", i);
        binding += fmt::format("<operation name=\"Op{}\"/>", i);
    }
    std::string service = "<service name=\"S\">";
    // The ports have no name attribute, and a port needs only a known binding and an address to be
    // listed.
    for (int i = 0; i < ports; ++i) service += "<port binding=\"B\"><address location=\"\"/></port>";
    return definitions("", schema + "<message name=\"In\"><part name=\"p\" element=\"Big\"/></message>" + port_type +
                               "</portType>" + binding + "</binding>" + service + "</service>");
}

TEST(ParseWsdl, TheOperationListIsBounded) {
    const std::string refused = "the WSDL lists more than 10000 SOAP operations or more than 16777216 bytes of them";
    // Each row puts one bound to the test. By count, 100 x 100 is exactly 10000 and is read, while
    // 200 x 60 is 12000 and is refused. By bytes, 2000 fields make a body of about 66,700 bytes:
    // 300 of them come to some 20 million, past 16777216, and 200 to some 13.3 million, below it,
    // with both counts far under 10000.
    const struct {
        const char* name;
        int operations, ports, fields;
        std::string error;  // empty: read
    } cases[] = {
        {"at the count", 100, 100, 1, ""},
        {"one binding behind many ports", 200, 60, 1, refused},
        {"a large element behind many operations", 300, 1, 2000, refused},
        {"the same element below the byte bound", 200, 1, 2000, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto summary = parse_wsdl(many_ports(c.operations, c.ports, c.fields));
        if (c.error.empty()) {
            ASSERT_TRUE(summary) << summary.error().message;
            EXPECT_EQ(summary->operations.size(), static_cast<std::size_t>(c.operations * c.ports));
            EXPECT_NE(summary->operations.back().body.find("<field0>${field0}</field0>"), std::string::npos);
        } else {
            ASSERT_FALSE(summary);
            EXPECT_EQ(summary.error().message, c.error);
        }
    }
}

// A service's many declarations are read once, not again for every port
// whose address asks for its prefix: the walk ends at its own answer.
TEST(ParseWsdl, ManyPortsUnderAServiceOfManyDeclarations) {
    // The prefix p is declared on the root and not among the 30,000 declarations here, so each
    // lookup from an address has to get past the service. Repeating that scan for all 20,000 ports
    // would mean 600 million comparisons.
    std::string service = "<service name=\"S\"";
    for (int i = 0; i < 30'000; ++i) service += fmt::format(R"( xmlns:q{}="urn:q{}")", i, i);
    service += ">";
    for (int i = 0; i < 20'000; ++i) service += "<port binding=\"B\"><p:address location=\"\"/></port>";
    service += "</service>";
    // The first row has no operations, so the count bound cannot end the work early and every port
    // is considered. The second would list 20,000 operations and is refused for passing 10000.
    const struct {
        const char* name;
        std::string binding;
        std::string error;
    } cases[] = {
        {"no operations", "<binding name=\"B\" type=\"PT\"/>", "the WSDL lists no service port with SOAP operations"},
        {"one operation per port", "<binding name=\"B\" type=\"PT\"><operation name=\"Op\"/></binding>",
         "the WSDL lists more than 10000 SOAP operations or more than 16777216 bytes of them"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto summary = parse_wsdl(
            definitions(R"(xmlns:p="http://schemas.xmlsoap.org/wsdl/soap/")",
                        "<message name=\"In\"/><portType name=\"PT\"><operation name=\"Op\"><input message=\"In\"/>"
                        "</operation></portType>" +
                            c.binding + service));
        ASSERT_FALSE(summary);
        EXPECT_EQ(summary.error().message, c.error);
    }
}

// Children that list nothing, in a binding, its operations or the port
// type's, are read once however many ports stand behind the binding.
TEST(ParseWsdl, ManyPortsBehindABindingOfManyChildren) {
    // The repeated child is an element that the listing has no use for, so it adds reading work
    // and no rows. Rescanning 100,000 of them for each of 20,000 ports would be two billion
    // visits.
    const auto many = [](std::string_view child) {
        std::string out;
        for (int i = 0; i < 100'000; ++i) out += child;
        return out;
    };
    std::string ports = "<service name=\"S\">";
    for (int i = 0; i < 20'000; ++i) ports += "<port binding=\"B\"><p:address location=\"\"/></port>";
    ports += "</service>";
    const std::string refused = "the WSDL lists more than 10000 SOAP operations or more than 16777216 bytes of them";
    const struct {
        const char* name;
        std::string binding_children, operation_children, port_type_children;
        std::string error;
    } cases[] = {
        {"children of the binding", many("<x/>"), "", "", "the WSDL lists no service port with SOAP operations"},
        {"children of its operation", "<operation name=\"Op\">" + many("<x/>") + "</operation>", "", "", refused},
        {"children of the port type's operation", "<operation name=\"Op\"/>", "", many("<x/>"), refused},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The port type's filler goes in front of the input element, so finding the input message
        // means passing all of it. Placed after the input, it could be missed by a search that
        // stops at the first match.
        const auto summary = parse_wsdl(
            definitions(R"(xmlns:p="http://schemas.xmlsoap.org/wsdl/soap/")",
                        "<message name=\"In\"/><portType name=\"PT\"><operation name=\"Op\">" + c.port_type_children +
                            "<input message=\"In\"/></operation></portType><binding name=\"B\" type=\"PT\">" +
                            c.binding_children + "</binding>" + ports));
        ASSERT_FALSE(summary);
        EXPECT_EQ(summary.error().message, c.error);
    }
}

// A long field name over many nested fields multiplies in the skeleton's
// paths: refused before it is built, in memory near the document's size.
TEST(ParseWsdl, ANestedSkeletonPastTheByteBoundIsRefusedUnbuilt) {
    // Every inner placeholder repeats the outer name in its path. With a 50,000 byte name and 2000
    // fields the paths alone come to about 100 million bytes, from a document of roughly 90 KB.
    const auto nested = [](std::size_t name_bytes, int fields) {
        std::string inner;
        for (int i = 0; i < fields; ++i) inner += "<element name=\"s\"/>";
        return definitions("", one_operation("<part name=\"p\" element=\"Op\"/>",
                                             "<types><schema><element name=\"Op\"><complexType><sequence>"
                                             "<element name=\"" +
                                                 std::string(name_bytes, 'f') + "\"><complexType><sequence>" + inner +
                                                 "</sequence></complexType></element>"
                                                 "</sequence></complexType></element></schema></types>"));
    };
    const struct {
        const char* name;
        std::size_t name_bytes;
        int fields;
        bool read;
    } cases[] = {
        {"a few nested fields", 10, 3, true},
        {"a long name over many fields", 50000, 2000, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string document = nested(c.name_bytes, c.fields);
        // Declared after the document is built and before the parse, so that the parse falls
        // within its lifetime.
        core::test_support::HeapPeak heap;
        const auto summary = parse_wsdl(document);
        if (c.read) {
            ASSERT_TRUE(summary) << summary.error().message;
            EXPECT_NE(summary->operations[0].body.find("<s>${ffffffffff.s}</s>"), std::string::npos);
        } else {
            ASSERT_FALSE(summary);
            EXPECT_EQ(summary.error().message,
                      "the WSDL lists more than 10000 SOAP operations or more than 16777216 bytes of them");
        }
        // The check is skipped where no peak is available. The limit of 48 MiB is about half of
        // what the full skeleton would take, so building it first and measuring it afterwards
        // would fail here even with the right error message.
        if (heap.peak()) EXPECT_LT(*heap.peak(), std::size_t{48} << 20);
    }
}

// The SOAP version follows the namespace of the address's prefix, declared
// nearest the address.
TEST(ParseWsdl, TheAddressNamespaceIsReadFromTheNearestDeclaration) {
    // Both strings declare the same prefix s with different namespaces, so the version reported
    // reveals which declaration was used.
    const std::string soap11 = R"(xmlns:s="http://schemas.xmlsoap.org/wsdl/soap/")";
    const std::string soap12 = R"(xmlns:s="http://schemas.xmlsoap.org/wsdl/soap12/")";
    // Lookup goes outwards from the address through port and service to the root, and the first
    // declaration of s wins. In the fourth row the service says 1.2 and the port 1.1, and 1.1 is
    // expected. The binding holds no SOAP element, so the version can come only from the address.
    const struct {
        const char* name;
        std::string root, service, port;
        const char* version;
    } cases[] = {
        {"on the root", soap12, "", "", "1.2"},
        {"on the service", soap11, soap12, "", "1.2"},
        {"on the port", soap11, "", soap12, "1.2"},
        {"the port's over the service's", "", soap12, soap11, "1.1"},
        {"soap 1.1 on the root", soap11, "", "", "1.1"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto summary = parse_wsdl(
            definitions(c.root,
                        "<message name=\"In\"/><portType name=\"PT\"><operation name=\"Op\"><input message=\"In\"/>"
                        "</operation></portType><binding name=\"B\" type=\"PT\"><operation name=\"Op\"/></binding>"
                        "<service name=\"S\" " +
                            c.service + "><port name=\"P\" binding=\"B\" " + c.port +
                            "><s:address location=\"\"/></port></service>"));
        ASSERT_TRUE(summary) << summary.error().message;
        ASSERT_EQ(summary->operations.size(), 1U);
        EXPECT_EQ(summary->operations[0].soap_version, c.version);
    }
}

TEST(ParseWsdl, Refusals) {
    // The tags are balanced, so this text is well formed and only its 600 levels of nesting can
    // cause the refusal.
    std::string deep;
    for (int i = 0; i < 600; ++i) deep += "<a>";
    for (int i = 0; i < 600; ++i) deep += "</a>";
    // The last three rows reach the same message by different routes: no service at all, a binding
    // whose port type is not found, and a binding with nothing in it. A reference that leads
    // nowhere is thus not an error of its own; it adds no rows, and only an empty final list is
    // refused.
    const struct {
        const char* name;
        std::string document;
        std::string prefix;  // the message begins with it
    } cases[] = {
        {"not XML", "<definitions>", "invalid XML: "},
        {"DTD", "<!DOCTYPE d [<!ENTITY e \"x\">]><definitions/>", "invalid XML: "},
        {"too deep", definitions("", deep), "invalid XML: "},
        {"WSDL 2.0", "<description xmlns=\"http://www.w3.org/ns/wsdl\"/>",
         "not a WSDL 1.1 document (root element <description>, expected <definitions>)"},
        {"no service", definitions("", "<message name=\"In\"/><portType name=\"PT\"/>"),
         "the WSDL lists no service port with SOAP operations"},
        {"binding without port type",
         definitions("",
                     "<binding name=\"B\" type=\"Nope\"><operation name=\"Op\"/></binding>"
                     "<service><port binding=\"B\"><address/></port></service>"),
         "the WSDL lists no service port with SOAP operations"},
        {"binding without operations",
         definitions("",
                     "<portType name=\"PT\"/><binding name=\"B\" type=\"PT\"/>"
                     "<service><port binding=\"B\"><address/></port></service>"),
         "the WSDL lists no service port with SOAP operations"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto summary = parse_wsdl(c.document);
        ASSERT_FALSE(summary);
        EXPECT_TRUE(summary.error().message.starts_with(c.prefix)) << summary.error().message;
        // A prefix ending in a colon and a space is followed by the reason from the XML reader,
        // whose wording is left open. Any other entry is the complete message and has to match
        // exactly.
        if (!c.prefix.ends_with(": ")) {
            EXPECT_EQ(summary.error().message, c.prefix);
        }
    }
}

}  // namespace
}  // namespace kelm::pipeline::soap
