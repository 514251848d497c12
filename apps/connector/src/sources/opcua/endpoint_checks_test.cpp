/*
 * Runs the node id reader and writer and the endpoint checks on settings built in memory, with no
 * server or file involved. A helper builds one endpoint that passes the checks; the endpoint tests
 * copy it, change a field or two and look at the outcome, so a result can be traced to that
 * change. Endpoint refusals are compared with the full message text, which pins both the wording
 * and the order of the rules. Rewording a message or reordering the checks therefore means
 * changing the expectations here too.
 */
#include "sources/opcua/endpoint_checks.hpp"

#include <functional>

#include <gtest/gtest.h>

namespace kelm::sources::opcua {
namespace {

OpcuaNode node(std::string node_id, std::string alias) {
    OpcuaNode n;
    n.node_id = std::move(node_id);
    n.alias = std::move(alias);
    return n;
}

// Baseline for the endpoint tests. Security, credentials and read mode stay at their defaults, and
// the first edit of AcceptsSoundEndpoints, which changes nothing, shows that it passes as it
// stands. Expected messages quote its id 'press-1' and the aliases 'speed' and 'state', so
// renaming one of them breaks those texts.
OpcuaEndpoint endpoint() {
    OpcuaEndpoint e;
    e.id = "press-1";
    e.endpoint = "opc.tcp://10.0.0.5:4840";
    e.nodes = {node("ns=2;s=Speed", "speed"), node("ns=3;i=1001", "state")};
    return e;
}

const std::string invalid_node_id =
    R"(endpoint 'press-1': invalid node_id "{}" (expected e.g. "ns=2;s=Name" or "ns=3;i=1001"))";

// Puts value in place of the first {} in text. The text must contain one: otherwise find returns
// npos and replace throws std::out_of_range.
std::string with(std::string text, std::string_view value) {
    return text.replace(text.find("{}"), 2, value);
}

TEST(ParseNodeId, ReadsTheStandardTextForms) {
    EXPECT_EQ(parse_node_id("ns=2;s=Name"), (NodeId{2, std::string("Name")}));
    EXPECT_EQ(parse_node_id("i=85"), (NodeId{0, std::uint32_t{85}}));
    EXPECT_EQ(parse_node_id("ns=3;i=1001"), (NodeId{3, std::uint32_t{1001}}));
    // Only the first ';' ends the namespace part, so a string identifier may itself hold ';' and
    // '='.
    EXPECT_EQ(parse_node_id("ns=1;s=a;b=c"), (NodeId{1, std::string("a;b=c")}));
    auto guid = parse_node_id("ns=4;g=72962b91-FA75-4AE6-8D28-B404DC7DAF63");
    ASSERT_TRUE(guid.has_value());
    // Digits are read in either case but written in upper case, so the text that comes back can
    // differ from the configured one.
    EXPECT_EQ(format_node_id(*guid), "ns=4;g=72962B91-FA75-4AE6-8D28-B404DC7DAF63");
    auto opaque = parse_node_id("ns=1;b=AAEC");
    ASSERT_TRUE(opaque.has_value());
    EXPECT_EQ(std::get<Opaque>(opaque->identifier).bytes, (std::vector<std::uint8_t>{0, 1, 2}));
    EXPECT_EQ(format_node_id(*opaque), "ns=1;b=AAEC");
    EXPECT_EQ(format_node_id(NodeId{0, std::uint32_t{2277}}), "i=2277");
    EXPECT_EQ(format_node_id(NodeId{2, std::string("Name")}), "ns=2;s=Name");

    // Includes the first values past each range (65536 for the namespace, 4294967296 for a numeric
    // id), trailing characters after a number, a leading blank, which the reader does not trim,
    // and an upper-case "NS=", which it does not recognise.
    for (std::string_view bad : {"", "Name", "ns=2", "ns=2;", "ns=x;s=a", "ns=65536;i=1", "ns=2;x=1", "ns=2;s=", "i=-1",
                                 "i=4294967296", "i=12a", "g=1234", "b=***", " i=1", "NS=2;s=a"}) {
        EXPECT_FALSE(parse_node_id(bad).has_value()) << bad;
    }
}

TEST(ResolveOpcuaNodes, ReturnsNodeIdsInOrder) {
    // Two baseline nodes plus the two added here make the four ids expected below. The padded
    // third id must come back equal to the first, which shows that blanks around a node id are
    // trimmed before parsing.
    auto e = endpoint();
    e.nodes.push_back(node("  ns=2;s=Speed  ", "speed again"));  // repeated node ids are allowed
    e.nodes.push_back(node("i=1", " speed"));                    // differs from "speed" by a blank
    auto ids = resolve_opcua_nodes(e);
    ASSERT_TRUE(ids.has_value()) << ids.error().message;
    ASSERT_EQ(ids->size(), 4u);
    EXPECT_EQ((*ids)[0], (NodeId{2, std::string("Speed")}));
    EXPECT_EQ((*ids)[2], (NodeId{2, std::string("Speed")}));
    // An empty node list resolves to an empty result. Refusing an endpoint without nodes is left
    // to check_opcua_endpoints.
    EXPECT_TRUE(resolve_opcua_nodes(OpcuaEndpoint{}).value().empty());
}

TEST(ResolveOpcuaNodes, RefusesTheFirstBadNode) {
    struct Case {
        std::vector<OpcuaNode> nodes;
        std::string message;
    };
    // The third case repeats an alias two places later, so the comparison has to cover more than
    // the neighbouring node. The fourth shows that the message quotes the node id with its blanks,
    // although they are trimmed for parsing.
    const Case cases[] = {
        {{node("ns=2;s=A", "a"), node("ns=2;s=B", " \t")}, "endpoint 'press-1': node 'ns=2;s=B' has an empty alias"},
        // The alias checks come before the node id is read.
        {{node("garbage", "")}, "endpoint 'press-1': node 'garbage' has an empty alias"},
        {{node("ns=2;s=A", "a"), node("ns=2;s=B", "b"), node("ns=2;s=C", "a")},
         "endpoint 'press-1': duplicate node alias 'a'"},
        {{node("ns=2;s=A", "a"), node(" ns=2;q=1 ", "b")}, with(invalid_node_id, " ns=2;q=1 ")},
        {{node("2:Speed", "a")}, with(invalid_node_id, "2:Speed")},
    };
    for (const auto& c : cases) {
        auto e = endpoint();
        e.nodes = c.nodes;
        auto ids = resolve_opcua_nodes(e);
        // ASSERT ends the test here on an unexpected success, because the next line reads the
        // error, which exists only on failure.
        ASSERT_FALSE(ids.has_value()) << c.message;
        EXPECT_EQ(ids.error().message, c.message);
    }
}

TEST(CheckOpcuaEndpoints, AcceptsSoundEndpoints) {
    // The security words are accepted in loose spelling: case, hyphens and blanks do not matter,
    // as in "Basic256-SHA256" and "basic 128 rsa 15". Credentials pass either with a real security
    // policy or, under the default policy, with allow_insecure_credentials set.
    const std::function<void(OpcuaEndpoint&)> edits[] = {
        [](auto&) {},
        [](auto& e) { e.endpoint = "  opc.tcp://host:4840  "; },
        [](auto& e) { e.security = "Basic256-SHA256"; },
        [](auto& e) {
            e.security = "none";
            e.security_mode = "None";
        },
        [](auto& e) {
            e.security = "basic 128 rsa 15";
            e.username = "op";
            e.password = "pw";
        },
        [](auto& e) {
            e.username = "op";
            e.password = "pw";
            e.allow_insecure_credentials = true;
        },
        [](auto& e) { e.mode = OpcuaReadMode::subscribe; },
        [](auto& e) {
            // Edge values that must still pass in subscribe mode: a queue of 1, a sampling
            // interval of 0, a percent deadband of exactly 100, and a very large absolute
            // deadband, which has no upper limit here.
            e.mode = OpcuaReadMode::subscribe;
            e.publishing_interval_ms = 250;
            e.nodes[0].queue_size = 1;
            e.nodes[0].sampling_interval_ms = 0;
            e.nodes[0].deadband = OpcuaDeadband{OpcuaDeadbandKind::percent, 100.0};
            e.nodes[1].deadband = OpcuaDeadband{OpcuaDeadbandKind::absolute, 1e300};
        },
    };
    for (std::size_t i = 0; i < std::size(edits); ++i) {
        auto e = endpoint();
        edits[i](e);
        auto checked = check_opcua_endpoints(e);
        // The edits have no names, so a failure prints the index of the one that was refused.
        EXPECT_TRUE(checked.has_value()) << i << ": " << checked.error().message;
    }
}

TEST(CheckOpcuaEndpoints, RefusesWithEachMessage) {
    using E = OpcuaEndpoint;
    // std::function can hold both the plain lambdas and those that capture the subscribe helper by
    // reference.
    struct Case {
        std::function<void(E&)> edit;
        std::string message;
    };
    // Rules on the subscription values are reached only in this mode. Without it, such an edit
    // would meet the "require mode: subscribe" refusal first.
    const auto subscribe = [](E& e) { e.mode = OpcuaReadMode::subscribe; };
    const Case cases[] = {
        {[](E& e) { e.id = "  "; }, "opcua endpoint id must be non-empty"},
        {[](E& e) { e.endpoint = "OPC.TCP://host:4840"; }, "endpoint 'press-1': endpoint must start with opc.tcp://"},
        {[](E& e) { e.endpoint = "opc.tcp:/"; }, "endpoint 'press-1': endpoint must start with opc.tcp://"},
        {[](E& e) { e.endpoint = "http://host"; }, "endpoint 'press-1': endpoint must start with opc.tcp://"},
        {[](E& e) { e.request_timeout_ms = 0; },
         "endpoint 'press-1': connect_timeout_ms, request_timeout_ms and max_nodes_per_read must be non-zero"},
        {[](E& e) { e.max_nodes_per_read = 0; },
         "endpoint 'press-1': connect_timeout_ms, request_timeout_ms and max_nodes_per_read must be non-zero"},
        {[](E& e) {
             // Breaks two rules at once: the zero time-out must be reported ahead of the empty
             // node list.
             e.connect_timeout_ms = 0;
             e.nodes.clear();
         },
         "endpoint 'press-1': connect_timeout_ms, request_timeout_ms and max_nodes_per_read must be non-zero"},
        {[](E& e) { e.nodes.clear(); }, "endpoint 'press-1': no nodes configured"},
        {[](E& e) { e.security = "aes"; },
         "endpoint 'press-1': unknown security policy \"aes\" (none, basic128rsa15, basic256, basic256sha256, "
         "aes128sha256rsaoaep, aes256sha256rsapss)"},
        {[](E& e) { e.security_mode = "Encrypt-Only"; },
         "endpoint 'press-1': security_mode must be none, sign or signandencrypt, got \"encryptonly\""},
        {[](E& e) { e.security_mode = "sign"; },
         "endpoint 'press-1': security policy and security_mode are inconsistent (None policy requires mode none)"},
        {[](E& e) {
             // The reverse of the case above: a real policy with mode none is refused with the
             // same message as policy None with mode sign.
             e.security = "basic256";
             e.security_mode = "none";
         },
         "endpoint 'press-1': security policy and security_mode are inconsistent (None policy requires mode none)"},
        {[](E& e) {
             // A real policy is set so that the missing password is the only thing wrong.
             e.security = "basic256sha256";
             e.username = "op";
         },
         "endpoint 'press-1': username and password must be set together"},
        {[](E& e) {
             e.username = "op";
             e.password = "pw";
         },
         "endpoint 'press-1': refusing to send a username/password over security policy None (set a security policy "
         "or allow_insecure_credentials: true)"},
        {[](E& e) { e.nodes[1].alias = "speed"; }, "endpoint 'press-1': duplicate node alias 'speed'"},
        {[](E& e) { e.nodes[1].queue_size = 4; },
         "endpoint 'press-1': publishing_interval_ms, sampling_interval_ms, deadband and queue_size require mode: "
         "subscribe"},
        {[](E& e) { e.publishing_interval_ms = 100; },
         "endpoint 'press-1': publishing_interval_ms, sampling_interval_ms, deadband and queue_size require mode: "
         "subscribe"},
        {[&](E& e) {
             subscribe(e);
             e.publishing_interval_ms = 0;
         },
         "endpoint 'press-1': publishing_interval_ms must be non-zero"},
        {[&](E& e) {
             subscribe(e);
             e.nodes[1].queue_size = 0;
         },
         "endpoint 'press-1': node 'state': queue_size must be at least 1"},
        {[&](E& e) {
             subscribe(e);
             // Just past the percent limit; exactly 100 is accepted in the test above.
             e.nodes[0].deadband = OpcuaDeadband{OpcuaDeadbandKind::percent, 100.5};
         },
         "endpoint 'press-1': node 'speed': deadband value 100.5 out of range (absolute >= 0, percent 0-100)"},
        {[&](E& e) {
             subscribe(e);
             e.nodes[0].deadband = OpcuaDeadband{OpcuaDeadbandKind::absolute, -1.0};
         },
         "endpoint 'press-1': node 'speed': deadband value -1 out of range (absolute >= 0, percent 0-100)"},
    };
    for (const auto& c : cases) {
        auto e = endpoint();
        c.edit(e);
        auto checked = check_opcua_endpoints(e);
        ASSERT_FALSE(checked.has_value()) << c.message;
        EXPECT_EQ(checked.error().message, c.message);
    }
}

// Each call passes the endpoints in list order. Two sound endpoints with the same id give the
// duplicate message, but once the second has no nodes, its own failure is reported instead.
TEST(CheckOpcuaAdapterEndpoints, ARepeatedIdCountsOnlyAfterTheEndpointsOwnChecks) {
    auto first = endpoint();
    auto second = endpoint();
    EXPECT_EQ(check_opcua_adapter_endpoints({first, second}).error().message, "duplicate opcua endpoint id 'press-1'");
    second.nodes.clear();
    EXPECT_EQ(check_opcua_adapter_endpoints({first, second}).error().message,
              "endpoint 'press-1': no nodes configured");
    second = endpoint();
    second.id = "press-2";
    EXPECT_TRUE(check_opcua_adapter_endpoints({first, second}).has_value());
    EXPECT_TRUE(check_opcua_adapter_endpoints({}).has_value());
}

}  // namespace
}  // namespace kelm::sources::opcua
