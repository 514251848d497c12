// The adapter against the node-opcua server over security policy None.
#include <gtest/gtest.h>

#include <signal.h>

#include <fstream>
#include <thread>

#include <nlohmann/json.hpp>
#include <opcua/testing/node_opcua_peer.hpp>

#include "sources/opcua/opcua_adapter.hpp"

namespace kelm::sources::opcua {
namespace {

using ::kelm::opcua::testing::NodeOpcuaPeer;
using namespace std::chrono_literals;

// GTEST_SKIP and the fatal ASSERT_TRUE both return from the function they stand in, so this
// belongs directly in a test body, where the return ends the test. It expands to several
// statements and must not be the unbraced body of an `if`.
#define REQUIRE_PEER(peer)                                                       \
    if ((peer).exit_code() == 77) GTEST_SKIP() << "node-opcua is not installed"; \
    ASSERT_TRUE((peer).running()) << "the node-opcua server did not start"

// An empty alias falls back to the name. The alias becomes the key of the value in the record's
// metadata, so nodes read together need different ones even when they share a node id.
OpcuaNode node(const std::string& name, std::string alias = {}) {
    OpcuaNode n;
    n.node_id = "ns=1;s=" + name;
    n.alias = alias.empty() ? name : std::move(alias);
    return n;
}

OpcuaEndpoint endpoint(const NodeOpcuaPeer& peer, std::vector<OpcuaNode> nodes) {
    OpcuaEndpoint e;
    e.id = "cell-1";
    e.name = "Cell";
    // The leading blanks are deliberate: a configured URL with blanks in front must still connect
    // in each test that uses this helper.
    e.endpoint = "  " + peer.endpoint();
    e.nodes = std::move(nodes);
    return e;
}

// Reads the whole log on each call, so the result covers the requests since the server started,
// not those since the last call. A log that can't be opened gives an empty string.
std::string requests(const NodeOpcuaPeer& peer) {
    std::ifstream in(peer.dir() / "requests.log");
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

TEST(OpcuaAdapterPeer, ReadsEveryBuiltinScalarTypeAndArraysIntoOneRecord) {
    NodeOpcuaPeer peer;
    REQUIRE_PEER(peer);
    std::vector<OpcuaNode> nodes;
    // 23 names, and "Missing" makes 24 nodes. The first 12 have a value the record can hold; the
    // other 11 exist on the server but have a type it can't hold.
    for (const char* name : {"Boolean",       "SByte",         "Byte",        "Int16",      "UInt16",     "Int32",
                             "UInt32",        "Int64",         "UInt64",      "Float",      "Double",     "String",
                             "DateTime",      "Guid",          "ByteString",  "XmlElement", "NodeId",     "StatusCode",
                             "QualifiedName", "LocalizedText", "DoubleArray", "Int32Array", "StringArray"}) {
        nodes.push_back(node(name));
    }
    nodes.push_back(node("Missing"));
    OpcuaAdapter adapter({endpoint(peer, nodes)});
    ASSERT_TRUE(adapter.start().has_value());
    const auto before = core::Instant::now();
    auto polled = adapter.poll();
    ASSERT_TRUE(polled.has_value());
    ASSERT_EQ(polled->size(), 1u);
    const auto& r = (*polled)[0];
    EXPECT_EQ(r.source, "opcua");
    EXPECT_EQ(r.machine.id, "cell-1");
    EXPECT_EQ(r.machine.name, "Cell");
    EXPECT_EQ(r.status.state, core::RunState::running);
    EXPECT_EQ(r.quality, core::DataQuality::good);
    EXPECT_LE(r.timestamp, core::Instant::now());
    EXPECT_GE(r.timestamp.unix_millis(), before.unix_millis() - 60'000);
    // Each item is a pair that starts with a string, so nlohmann::json builds an object. JSON true
    // doesn't equal 1.0, so the Boolean has to arrive as a number. 4e9 is past the signed 32-bit
    // range and would show a UInt32 narrowed on its way.
    const nlohmann::json expected_numbers = {
        {"Boolean", 1.0},        {"SByte", -5.0},      {"Byte", 200.0},  {"Int16", -1234.0},
        {"UInt16", 54321.0},     {"Int32", -123456.0}, {"UInt32", 4e9},  {"Int64", -2.0},
        {"UInt64", 123456789.0}, {"Float", 1.5},       {"Double", 3.25}, {"String", "hello"},
    };
    for (const auto& [alias, value] : expected_numbers.items()) {
        ASSERT_EQ(r.metadata.count(alias), 1u) << alias;
        EXPECT_EQ(r.metadata.at(alias), value) << alias;
    }
    // The array is compared as a whole, so the bad nodes must come in the order they were
    // configured: 11 unsupported types, then the unknown node with its status name and number.
    const std::vector<std::string> listed = {
        "DateTime=UnsupportedType",      "Guid=UnsupportedType",          "ByteString=UnsupportedType",
        "XmlElement=UnsupportedType",    "NodeId=UnsupportedType",        "StatusCode=UnsupportedType",
        "QualifiedName=UnsupportedType", "LocalizedText=UnsupportedType", "DoubleArray=UnsupportedType",
        "Int32Array=UnsupportedType",    "StringArray=UnsupportedType",   "Missing=BadNodeIdUnknown (2150891520)",
    };
    EXPECT_EQ(r.metadata.at("opcua_bad_nodes"), nlohmann::json(listed));
    EXPECT_EQ(r.metadata.count("DateTime"), 0u);
    const auto device = adapter.device_descriptors()[0];
    EXPECT_TRUE(device.connected);
    // Counts the values read, not the nodes asked for: 24 nodes less 12 unreadable. The error
    // below gives the same split but names just the first bad node.
    EXPECT_EQ(device.data_points, 12u);
    EXPECT_EQ(device.last_error, "12/24 node(s) unreadable for cell-1: DateTime=UnsupportedType");
    ASSERT_TRUE(adapter.stop().has_value());
}

TEST(OpcuaAdapterPeer, ReadsInChunksOfMaxNodesPerRead) {
    NodeOpcuaPeer peer;
    REQUIRE_PEER(peer);
    std::vector<OpcuaNode> nodes;
    // One server variable under 250 aliases. Metadata is keyed by alias, so a size of exactly 250
    // also shows that no "opcua_bad_nodes" entry was added.
    for (int i = 0; i < 250; ++i) nodes.push_back(node("Counter", "c" + std::to_string(i)));
    auto e = endpoint(peer, nodes);
    e.max_nodes_per_read = 100;
    // The second poll below must fall inside the interval, which starts
    // with the first read: a loaded machine can take a second to connect
    // and read.
    e.interval_ms = 60000;
    OpcuaAdapter adapter({e});
    auto polled = adapter.poll();
    ASSERT_TRUE(polled.has_value());
    ASSERT_EQ(polled->size(), 1u);
    EXPECT_EQ((*polled)[0].metadata.size(), 250u);
    EXPECT_EQ(adapter.device_descriptors()[0].last_error, std::nullopt);
    EXPECT_EQ(requests(peer), "Read 100\nRead 100\nRead 50\n");
    // One read per interval however often the runtime polls.
    polled = adapter.poll();
    EXPECT_TRUE(polled->empty());
    EXPECT_EQ(requests(peer), "Read 100\nRead 100\nRead 50\n");
}

TEST(OpcuaAdapterPeer, AChunkRefusedWithTooManyOperationsIsSkippedAndTheOthersRead) {
    // The server takes 60 nodes per read while the client sends up to 100. The 150 nodes split
    // into chunks of 100 and 50, so the first is refused and the second fits.
    NodeOpcuaPeer peer({"OPCUA_PEER_MAX_NODES_PER_READ=60"});
    REQUIRE_PEER(peer);
    std::vector<OpcuaNode> nodes;
    for (int i = 0; i < 150; ++i) nodes.push_back(node("Double", "d" + std::to_string(i)));
    auto e = endpoint(peer, nodes);
    e.max_nodes_per_read = 100;
    OpcuaAdapter adapter({e});
    auto polled = adapter.poll();
    ASSERT_TRUE(polled.has_value());
    ASSERT_EQ(polled->size(), 1u);
    const auto& r = (*polled)[0];
    EXPECT_EQ(r.metadata.size(), 50u);
    // The boundary between the chunks: d99 is the last node of the refused one, d100 the first of
    // the one that was read.
    EXPECT_EQ(r.metadata.count("d99"), 0u);
    EXPECT_EQ(r.metadata.at("d100"), 3.25);
    // The range in the text excludes its end: 0..100 stands for d0 to d99, the 100 nodes counted
    // as unreadable.
    EXPECT_EQ(adapter.device_descriptors()[0].last_error,
              "100/150 node(s) unreadable for cell-1: read of nodes 0..100 failed: BadTooManyOperations");
    EXPECT_TRUE(adapter.device_descriptors()[0].connected);
    EXPECT_EQ(requests(peer), "Read 100\nRead 50\n");
}

TEST(OpcuaAdapterPeer, AReadThatNeverAnswersTimesOutAndTheSessionIsReopened) {
    NodeOpcuaPeer peer;
    REQUIRE_PEER(peer);
    // The adapter sees only this variable as its clock, so intervals pass when the test moves it.
    // The wait for an answer still takes real time, which is why it is measured with steady_clock
    // below.
    SteadyTime now = std::chrono::steady_clock::now();
    auto e = endpoint(peer, {node("Counter", "counter")});
    e.request_timeout_ms = 300;
    OpcuaAdapter adapter({e}, [&] { return now; });
    auto first = adapter.poll();
    ASSERT_EQ(first->size(), 1u);
    EXPECT_EQ((*first)[0].status.state, core::RunState::running);

    const pid_t pid = peer.pid();
    // kill() with 0 or a negative pid signals a process group or more, the test itself included,
    // so the pid is checked first.
    ASSERT_GT(pid, 0);
    // A stopped process keeps its sockets open: the request goes out and stays unanswered, instead
    // of failing as a closed connection would.
    ASSERT_EQ(::kill(pid, SIGSTOP), 0);
    now += 1s;
    const auto started = std::chrono::steady_clock::now();
    auto hung = adapter.poll();
    const auto waited = std::chrono::steady_clock::now() - started;
    ::kill(pid, SIGCONT);
    // The server is resumed before the first assertion, since a failed ASSERT returns at once and
    // would leave it stopped.
    ASSERT_EQ(hung->size(), 1u);
    EXPECT_EQ((*hung)[0].metadata.at("error"), "All OPC-UA reads failed for cell-1: read of nodes 0..1 timed out");
    // The wait is the request time-out plus one second, and not much more.
    EXPECT_GE(waited, 1300ms);
    EXPECT_LT(waited, 1300ms + 1s + 1s);  // plus the bounded close
    // Dropping the session is what makes the next due poll connect afresh, and the good read then
    // clears the last error.
    EXPECT_EQ(adapter.endpoints()[0].session, nullptr);

    now += 1s;
    auto again = adapter.poll();
    ASSERT_EQ(again->size(), 1u);
    EXPECT_EQ((*again)[0].status.state, core::RunState::running);
    EXPECT_EQ(adapter.device_descriptors()[0].last_error, std::nullopt);
}

}  // namespace
}  // namespace kelm::sources::opcua
