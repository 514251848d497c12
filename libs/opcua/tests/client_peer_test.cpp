// Our client against the node-opcua server over security policy None.
#include "opcua/client.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <thread>

#include "opcua/status.hpp"
#include "opcua/testing/node_opcua_peer.hpp"
#include "opcua/testing/test_values.hpp"

namespace kelm::opcua {
namespace {

using testing::in_seconds;
using testing::NodeOpcuaPeer;

ReadValueId item(const std::string& name) {
    ReadValueId r;
    r.node_id = NodeId{1, name};
    return r;
}

#define REQUIRE_PEER(peer)                                                       \
    if ((peer).exit_code() == 77) GTEST_SKIP() << "node-opcua is not installed"; \
    ASSERT_TRUE((peer).running()) << "the node-opcua server did not start"

ClientSettings settings_for(const NodeOpcuaPeer& peer) {
    ClientSettings s;
    s.endpoint_url = peer.endpoint();
    return s;
}

TEST(OpcuaClientPeer, ReadsEveryBuiltinScalarTypeAndArrays) {
    NodeOpcuaPeer peer;
    REQUIRE_PEER(peer);
    auto client = Client::connect(settings_for(peer), in_seconds(10));
    ASSERT_TRUE(client.has_value()) << client.error().text();

    struct Expect {
        const char* node;
        Variant value;
    };
    const std::vector<Expect> expected = {
        {"Boolean", Variant::scalar(true)},
        {"SByte", Variant::scalar(std::int8_t{-5})},
        {"Byte", Variant::scalar(std::uint8_t{200})},
        {"Int16", Variant::scalar(std::int16_t{-1234})},
        {"UInt16", Variant::scalar(std::uint16_t{54321})},
        {"Int32", Variant::scalar(std::int32_t{-123456})},
        {"UInt32", Variant::scalar(std::uint32_t{4000000000u})},
        {"Int64", Variant::scalar(std::int64_t{-2})},
        {"UInt64", Variant::scalar(std::uint64_t{123456789})},
        {"Float", Variant::scalar(1.5f)},
        {"Double", Variant::scalar(3.25)},
        {"String", Variant::scalar(UaString("hello"))},
        {"DateTime", Variant::scalar(DateTime::from_unix_millis(1704164645000))},
        {"Guid", Variant::scalar(Guid{0x72962B91, 0xFA75, 0x4AE6, {0x8D, 0x28, 0xB4, 0x04, 0xDC, 0x7D, 0xAF, 0x63}})},
        {"ByteString", Variant::scalar(ByteString{std::vector<std::uint8_t>{1, 2, 3}})},
        {"XmlElement", Variant::scalar(XmlElement{std::string("<a/>")})},
        {"NodeId", Variant::scalar(NodeId{1, std::uint32_t{42}})},
        {"StatusCode", Variant::scalar(status::BadNodeIdUnknown)},
        {"QualifiedName", Variant::scalar(QualifiedName{1, UaString("Q")})},
        {"LocalizedText", Variant::scalar(LocalizedText{std::string("en"), std::string("Hi")})},
        {"DoubleArray", Variant::array(BuiltinType::double_, {1.5, 2.5})},
        {"Int32Array", Variant::array(BuiltinType::int32, {std::int32_t{1}, std::int32_t{-2}, std::int32_t{3}})},
        {"StringArray", Variant::array(BuiltinType::string, {UaString("a"), UaString("b")})},
    };
    std::vector<ReadValueId> items;
    for (const auto& e : expected) items.push_back(item(e.node));
    auto values = (*client)->read(items, in_seconds(5));
    ASSERT_TRUE(values.has_value()) << values.error().text();
    ASSERT_EQ(values->size(), expected.size());
    for (std::size_t i = 0; i < expected.size(); ++i) {
        SCOPED_TRACE(expected[i].node);
        const DataValue& dv = (*values)[i];
        EXPECT_FALSE(dv.status && dv.status->is_bad()) << status_text(*dv.status);
        ASSERT_TRUE(dv.value.has_value());
        EXPECT_EQ(*dv.value, expected[i].value);
        EXPECT_TRUE(dv.source_timestamp.has_value());
        EXPECT_TRUE(dv.server_timestamp.has_value());
    }
    (*client)->close(in_seconds(5));
}

TEST(OpcuaClientPeer, AnUnknownNodeHasItsBadStatusAndTheCounterMoves) {
    NodeOpcuaPeer peer;
    REQUIRE_PEER(peer);
    auto client = Client::connect(settings_for(peer), in_seconds(10));
    ASSERT_TRUE(client.has_value()) << client.error().text();
    const std::vector<ReadValueId> items{item("Missing"), item("Counter")};
    auto first = (*client)->read(items, in_seconds(5));
    ASSERT_TRUE(first.has_value()) << first.error().text();
    ASSERT_TRUE((*first)[0].status.has_value());
    EXPECT_EQ(*(*first)[0].status, status::BadNodeIdUnknown);
    // The peer ticks the counter on its own clock: read again until it moved.
    const double before = std::get<double>((*first)[1].value->values.at(0));
    double after = before;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (after <= before && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        auto second = (*client)->read(items, in_seconds(5));
        ASSERT_TRUE(second.has_value()) << second.error().text();
        after = std::get<double>((*second)[1].value->values.at(0));
    }
    EXPECT_GT(after, before);
}

TEST(OpcuaClientPeer, ReassemblesAnAnswerOfManyChunks) {
    NodeOpcuaPeer peer;
    REQUIRE_PEER(peer);
    ClientSettings s = settings_for(peer);
    // The smallest buffer: the 200000-byte value arrives in 25 chunks or more.
    s.channel.limits.receive_buffer_size = kMinBufferSize;
    s.channel.limits.send_buffer_size = kMinBufferSize;
    auto client = Client::connect(s, in_seconds(10));
    ASSERT_TRUE(client.has_value()) << client.error().text();
    const std::vector<ReadValueId> items{item("Big")};
    auto values = (*client)->read(items, in_seconds(5));
    ASSERT_TRUE(values.has_value()) << values.error().text();
    const auto& bytes = std::get<ByteString>((*values)[0].value->values.at(0)).bytes;
    ASSERT_TRUE(bytes.has_value());
    EXPECT_EQ(bytes->size(), 200000u);
    EXPECT_EQ(bytes->front(), 7);
    EXPECT_EQ(bytes->back(), 7);
}

TEST(OpcuaClientPeer, AReadAboveTheServersLimitIsRefusedWithTooManyOperations) {
    NodeOpcuaPeer peer({"OPCUA_PEER_MAX_NODES_PER_READ=10"});
    REQUIRE_PEER(peer);
    auto client = Client::connect(settings_for(peer), in_seconds(10));
    ASSERT_TRUE(client.has_value()) << client.error().text();
    const std::vector<ReadValueId> eleven(11, item("Double"));
    auto refused = (*client)->read(eleven, in_seconds(5));
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().status, status::BadTooManyOperations);
    EXPECT_EQ(refused.error().text(), "BadTooManyOperations");
    // The session goes on.
    const std::vector<ReadValueId> ten(10, item("Double"));
    auto read = (*client)->read(ten, in_seconds(5));
    ASSERT_TRUE(read.has_value()) << read.error().text();
    EXPECT_EQ(read->size(), 10u);
    std::ifstream log(peer.dir() / "requests.log");
    std::string text((std::istreambuf_iterator<char>(log)), std::istreambuf_iterator<char>());
    EXPECT_NE(text.find("Read 10\n"), std::string::npos) << text;
}

TEST(OpcuaClientPeer, AUserNameIsRefusedWhereTheServerOffersNoUserNameToken) {
    NodeOpcuaPeer peer;
    REQUIRE_PEER(peer);
    ClientSettings s = settings_for(peer);
    s.credentials = UserCredentials{"operator", "secret"};
    auto client = Client::connect(s, in_seconds(10));
    ASSERT_FALSE(client.has_value());
    EXPECT_EQ(client.error().status, status::BadIdentityTokenRejected);
    EXPECT_EQ(client.error().message, "server does not accept user name tokens");
}

TEST(OpcuaClientPeer, AnEndpointNobodyListensOnFailsQuickly) {
    ClientSettings s;
    s.endpoint_url = "opc.tcp://127.0.0.1:1/none";
    auto client = Client::connect(s, in_seconds(5));
    ASSERT_FALSE(client.has_value());
    EXPECT_NE(client.error().message.find("cannot connect to 127.0.0.1:1"), std::string::npos);
}

}  // namespace
}  // namespace kelm::opcua
