// Subscriptions of our client against the node-opcua server: data changes,
// refusals, and the event loop reactivating the session after the network
// breaks or giving up when the server lost it.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "opcua/client.hpp"
#include "opcua/status.hpp"
#include "opcua/testing/node_opcua_peer.hpp"
#include "opcua/testing/tcp_relay.hpp"
#include "opcua/testing/test_values.hpp"

namespace kelm::opcua {
namespace {

using testing::in_seconds;
using testing::NodeOpcuaPeer;
using testing::TcpRelay;

#define REQUIRE_PEER(peer)                                                       \
    if ((peer).exit_code() == 77) GTEST_SKIP() << "node-opcua is not installed"; \
    ASSERT_TRUE((peer).running()) << "the node-opcua server did not start"

std::uint16_t port_of(const std::string& endpoint) {
    const auto colon = endpoint.rfind(':');
    return static_cast<std::uint16_t>(std::stoi(endpoint.substr(colon + 1)));
}

// Settings of a client that reaches the server through `relay`.
ClientSettings through(const TcpRelay& relay) {
    ClientSettings settings;
    settings.endpoint_url = "opc.tcp://127.0.0.1:" + std::to_string(relay.port()) + "/kelm";
    return settings;
}

// What the handler saw, for the test thread to look at.
struct Seen {
    std::mutex mutex;
    std::vector<double> values;
    std::vector<std::uint32_t> sequences;  // of the data messages
    std::vector<StatusCode> status_changes;
    int publishes = 0;
    int keep_alives = 0;

    NotificationHandler handler() {
        return [this](const NotificationMessage& m) {
            std::lock_guard lock(mutex);
            ++publishes;
            if (m.keep_alive) ++keep_alives;
            else sequences.push_back(m.sequence_number);
            for (const auto& s : m.status_changes) status_changes.push_back(s);
            for (const auto& item : m.data_changes) {
                if (item.value.value && !item.value.value->values.empty()) {
                    if (const auto* d = std::get_if<double>(&item.value.value->values.front())) values.push_back(*d);
                }
            }
        };
    }
    std::size_t value_count() {
        std::lock_guard lock(mutex);
        return values.size();
    }
    bool wait_values(std::size_t count, int seconds) {
        const auto end = in_seconds(seconds);
        while (std::chrono::steady_clock::now() < end) {
            if (value_count() >= count) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return false;
    }
};

MonitoredItemCreateRequest monitor(const std::string& name, std::uint32_t handle,
                                   std::optional<DataChangeFilter> filter = std::nullopt) {
    MonitoredItemCreateRequest item;
    item.item.node_id = NodeId{1, name};
    item.parameters.client_handle = handle;
    item.parameters.sampling_interval = 100;
    item.parameters.filter = filter;
    return item;
}

CreateSubscriptionRequest every(double ms) {
    CreateSubscriptionRequest r;
    r.requested_publishing_interval = ms;
    return r;
}

std::uint32_t subscribe_counter(Client& client, Seen& seen) {
    auto sub = client.create_subscription(every(100), seen.handler(), in_seconds(6));
    EXPECT_TRUE(sub.has_value()) << (sub ? "" : sub.error().text());
    if (!sub) return 0;
    CreateMonitoredItemsRequest items;
    items.subscription_id = sub->subscription_id;
    items.items = {monitor("Counter", 1)};
    auto created = client.create_monitored_items(items, in_seconds(6));
    EXPECT_TRUE(created.has_value()) << (created ? "" : created.error().text());
    if (created) {
        EXPECT_TRUE(created->results.at(0).status.is_good());
    }
    return sub->subscription_id;
}

TEST(OpcuaSubscriptionPeer, DataChangesArriveInOrderAndTheRevisedValuesAreKept) {
    NodeOpcuaPeer peer;
    REQUIRE_PEER(peer);
    ClientSettings settings;
    settings.endpoint_url = peer.endpoint();
    // Outlives the client, whose event loop calls its handler until it closes.
    Seen seen;
    auto client = Client::connect(settings, in_seconds(10));
    ASSERT_TRUE(client.has_value()) << client.error().text();
    const auto id = subscribe_counter(**client, seen);
    ASSERT_NE(id, 0u);
    const auto info = (*client)->subscription_info(id);
    ASSERT_TRUE(info.has_value());
    EXPECT_GT(info->revised_publishing_interval, 0);
    EXPECT_GT(info->revised_max_keep_alive_count, 0u);

    ASSERT_TRUE(seen.wait_values(5, 10));
    {
        std::lock_guard lock(seen.mutex);
        for (std::size_t i = 1; i < seen.values.size(); ++i) EXPECT_GT(seen.values[i], seen.values[i - 1]);
    }
    // Reads still go through while Publish requests are held by the server.
    ReadValueId counter;
    counter.node_id = NodeId{1, std::string("Counter")};
    auto read = (*client)->read(std::span(&counter, 1), in_seconds(6));
    ASSERT_TRUE(read.has_value()) << read.error().text();

    auto count = (*client)->monitored_item_count(id, in_seconds(6));
    ASSERT_TRUE(count.has_value()) << count.error().text();
    EXPECT_EQ(*count, 1u);
    EXPECT_TRUE((*client)->delete_subscription(id, in_seconds(6)).has_value());
    count = (*client)->monitored_item_count(id, in_seconds(6));
    ASSERT_TRUE(count.has_value()) << count.error().text();
    EXPECT_EQ(*count, 0u);
}

TEST(OpcuaSubscriptionPeer, AnIdleVariableGivesOneValueThenKeepAlives) {
    NodeOpcuaPeer peer;
    REQUIRE_PEER(peer);
    ClientSettings settings;
    settings.endpoint_url = peer.endpoint();
    // Outlives the client, whose event loop calls its handler until it closes.
    Seen seen;
    auto client = Client::connect(settings, in_seconds(10));
    ASSERT_TRUE(client.has_value()) << client.error().text();
    CreateSubscriptionRequest request = every(100);
    request.requested_max_keep_alive_count = 3;
    auto sub = (*client)->create_subscription(request, seen.handler(), in_seconds(6));
    ASSERT_TRUE(sub.has_value()) << sub.error().text();
    CreateMonitoredItemsRequest items;
    items.subscription_id = sub->subscription_id;
    items.items = {monitor("Double", 1)};
    ASSERT_TRUE((*client)->create_monitored_items(items, in_seconds(6)).has_value());
    ASSERT_TRUE(seen.wait_values(1, 30));
    // Keep-alives after the value show that no other value came meanwhile.
    int before = 0;
    {
        std::lock_guard lock(seen.mutex);
        before = seen.keep_alives;
    }
    const auto end = in_seconds(30);
    for (;;) {
        {
            std::lock_guard lock(seen.mutex);
            if (seen.keep_alives >= before + 2 || std::chrono::steady_clock::now() >= end) break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    std::lock_guard lock(seen.mutex);
    EXPECT_EQ(seen.values, std::vector<double>{3.25});
    EXPECT_GE(seen.keep_alives, before + 2);
}

// The server ends a session that sends no request within its time-out, and
// Publish requests it holds do not count: with a keep-alive period past the
// time-out an idle subscription would lose its session between two
// keep-alives, and every Publish after that would be refused.
TEST(OpcuaSubscriptionPeer, AnIdleSubscriptionOutlivesTheSessionTimeout) {
    NodeOpcuaPeer peer;
    REQUIRE_PEER(peer);
    ClientSettings settings;
    settings.endpoint_url = peer.endpoint();
    settings.session_timeout_ms = 1500;
    Seen seen;
    auto client = Client::connect(settings, in_seconds(10));
    ASSERT_TRUE(client.has_value()) << client.error().text();
    CreateSubscriptionRequest request = every(1000);
    request.requested_max_keep_alive_count = 3;
    auto sub = (*client)->create_subscription(request, seen.handler(), in_seconds(6));
    ASSERT_TRUE(sub.has_value()) << sub.error().text();
    CreateMonitoredItemsRequest items;
    items.subscription_id = sub->subscription_id;
    items.items = {monitor("Double", 1)};
    ASSERT_TRUE((*client)->create_monitored_items(items, in_seconds(6)).has_value());
    ASSERT_TRUE(seen.wait_values(1, 30));
    // Three keep-alives, each three seconds after the last request of the
    // old loop: the session outlived its time-out several times over.
    const auto end = in_seconds(40);
    for (;;) {
        {
            std::lock_guard lock(seen.mutex);
            if (seen.keep_alives >= 3 || std::chrono::steady_clock::now() >= end) break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    {
        std::lock_guard lock(seen.mutex);
        EXPECT_GE(seen.keep_alives, 3);
    }
    EXPECT_TRUE((*client)->is_open());
    ReadValueId value;
    value.node_id = NodeId{1, std::string("Double")};
    auto read = (*client)->read(std::span(&value, 1), in_seconds(6));
    ASSERT_TRUE(read.has_value()) << read.error().text();
}

// A session's keep-alive Read that the server leaves unanswered past the
// request time-out breaks the channel, which is then set up again: sending
// one more Read every period instead kept each unanswered one for good,
// and a session without subscriptions never noticed the silence.
TEST(OpcuaSubscriptionPeer, AnUnansweredKeepAliveReadBreaksTheChannel) {
    NodeOpcuaPeer peer;
    REQUIRE_PEER(peer);
    TcpRelay relay(port_of(peer.endpoint()));
    ClientSettings settings = through(relay);
    settings.session_timeout_ms = 1500;
    settings.request_timeout = std::chrono::milliseconds(1000);
    settings.reconnect_delay = std::chrono::milliseconds(200);
    auto client = Client::connect(settings, in_seconds(10));
    ASSERT_TRUE(client.has_value()) << client.error().text();
    ASSERT_TRUE((*client)->health()->connected.load());
    relay.swallow_from_server(true);
    const auto end = in_seconds(30);
    while ((*client)->health()->connected.load() && std::chrono::steady_clock::now() < end)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_FALSE((*client)->health()->connected.load()) << "the silent channel was never given up";
    relay.swallow_from_server(false);
    relay.cut();
}

TEST(OpcuaSubscriptionPeer, TheServersSubscriptionLimitRefusesWithTooManySubscriptions) {
    NodeOpcuaPeer peer({"OPCUA_PEER_MAX_SUBSCRIPTIONS=1"});
    REQUIRE_PEER(peer);
    ClientSettings settings;
    settings.endpoint_url = peer.endpoint();
    // Outlives the client, whose event loop calls its handler until it closes.
    Seen seen;
    auto client = Client::connect(settings, in_seconds(10));
    ASSERT_TRUE(client.has_value()) << client.error().text();
    ASSERT_TRUE((*client)->create_subscription(every(500), seen.handler(), in_seconds(6)).has_value());
    auto second = (*client)->create_subscription(every(500), seen.handler(), in_seconds(6));
    ASSERT_FALSE(second.has_value());
    EXPECT_EQ(second.error().status, status::BadTooManySubscriptions) << second.error().text();
}

TEST(OpcuaSubscriptionPeer, APercentDeadbandNeedsAnEngineeringRange) {
    NodeOpcuaPeer peer;
    REQUIRE_PEER(peer);
    ClientSettings settings;
    settings.endpoint_url = peer.endpoint();
    // Outlives the client, whose event loop calls its handler until it closes.
    Seen seen;
    auto client = Client::connect(settings, in_seconds(10));
    ASSERT_TRUE(client.has_value()) << client.error().text();
    auto sub = (*client)->create_subscription(every(500), seen.handler(), in_seconds(6));
    ASSERT_TRUE(sub.has_value()) << sub.error().text();
    const DataChangeFilter percent{DataChangeTrigger::status_value, DeadbandType::percent, 10};
    CreateMonitoredItemsRequest items;
    items.subscription_id = sub->subscription_id;
    items.items = {monitor("Counter", 1, percent), monitor("Level", 2, percent)};
    auto created = (*client)->create_monitored_items(items, in_seconds(6));
    ASSERT_TRUE(created.has_value()) << created.error().text();
    EXPECT_TRUE(created->results[0].status.is_bad()) << status_name(created->results[0].status);
    EXPECT_TRUE(created->results[1].status.is_good()) << status_name(created->results[1].status);
}

TEST(OpcuaSubscriptionPeer, ACutConnectionReactivatesTheSessionAndValuesKeepComing) {
    NodeOpcuaPeer peer;
    REQUIRE_PEER(peer);
    TcpRelay relay(port_of(peer.endpoint()));
    ClientSettings settings = through(relay);
    settings.reconnect_delay = std::chrono::milliseconds(200);
    // Outlives the client, whose event loop calls its handler until it closes.
    Seen seen;
    auto client = Client::connect(settings, in_seconds(10));
    ASSERT_TRUE(client.has_value()) << client.error().text();
    ASSERT_NE(subscribe_counter(**client, seen), 0u);
    (*client)->health()->expected_items = 1;
    ASSERT_TRUE(seen.wait_values(2, 10));

    relay.cut();
    const std::size_t before = seen.value_count();
    ASSERT_TRUE(seen.wait_values(before + 5, 15)) << "no values after the cut";
    EXPECT_TRUE((*client)->is_open());
    EXPECT_TRUE((*client)->health()->connected);
    EXPECT_FALSE((*client)->health()->items_not_restored);
}

// A network that stalls past the session time-out without breaking the
// channel: the server has ended the session, and refuses every request of
// it. The loop ends with that reason, so that its owner opens a new session,
// instead of asking again on the dead one for good.
TEST(OpcuaSubscriptionPeer, ASessionTheServerEndedEndsTheLoop) {
    NodeOpcuaPeer peer;
    REQUIRE_PEER(peer);
    TcpRelay relay(port_of(peer.endpoint()));
    ClientSettings settings = through(relay);
    settings.session_timeout_ms = 1500;
    Seen seen;
    auto client = Client::connect(settings, in_seconds(10));
    ASSERT_TRUE(client.has_value()) << client.error().text();
    ASSERT_NE(subscribe_counter(**client, seen), 0u);
    ASSERT_TRUE(seen.wait_values(2, 10));

    relay.hold(true);
    // The stall itself: several of the server's session time-outs.
    std::this_thread::sleep_for(std::chrono::seconds(5));
    relay.hold(false);
    const auto end = in_seconds(20);
    while ((*client)->is_open() && std::chrono::steady_clock::now() < end) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    EXPECT_FALSE((*client)->is_open());
    const auto why = (*client)->final_status();
    ASSERT_TRUE(why.has_value());
    EXPECT_TRUE(why->status == status::BadSessionIdInvalid || why->status == status::BadSessionClosed)
        << why->text();
}

// Answers the server wrote into a connection that then broke never arrive;
// the server keeps those messages until they are acknowledged, and they are
// asked for again so that no change between is lost.
TEST(OpcuaSubscriptionPeer, MessagesLostWithABrokenConnectionAreAskedForAgain) {
    NodeOpcuaPeer peer;
    REQUIRE_PEER(peer);
    TcpRelay relay(port_of(peer.endpoint()));
    ClientSettings settings = through(relay);
    settings.reconnect_delay = std::chrono::milliseconds(200);
    Seen seen;
    auto client = Client::connect(settings, in_seconds(10));
    ASSERT_TRUE(client.has_value()) << client.error().text();
    ASSERT_NE(subscribe_counter(**client, seen), 0u);
    (*client)->health()->expected_items = 1;
    ASSERT_TRUE(seen.wait_values(3, 10));

    relay.swallow_from_server(true);
    // The stall itself: a few publishing intervals' answers go nowhere.
    std::this_thread::sleep_for(std::chrono::milliseconds(800));
    relay.cut();
    relay.swallow_from_server(false);
    const std::size_t before = seen.value_count();
    ASSERT_TRUE(seen.wait_values(before + 5, 15)) << "no values after the cut";
    EXPECT_FALSE((*client)->health()->items_not_restored);
    std::lock_guard lock(seen.mutex);
    for (std::size_t i = 1; i < seen.sequences.size(); ++i)
        EXPECT_EQ(seen.sequences[i], seen.sequences[i - 1] + 1) << "at " << i;
}

// The first message, every item's value, lost with a broken connection is
// asked for again like any other: a server may send only keep-alives after
// it while the items do not change.
TEST(OpcuaSubscriptionPeer, ALostFirstMessageIsAskedForAgain) {
    NodeOpcuaPeer peer;
    REQUIRE_PEER(peer);
    TcpRelay relay(port_of(peer.endpoint()));
    ClientSettings settings = through(relay);
    settings.reconnect_delay = std::chrono::milliseconds(200);
    Seen seen;
    auto client = Client::connect(settings, in_seconds(10));
    ASSERT_TRUE(client.has_value()) << client.error().text();
    auto request = every(1000);
    request.requested_max_keep_alive_count = 2;
    auto sub = (*client)->create_subscription(request, seen.handler(), in_seconds(6));
    ASSERT_TRUE(sub.has_value()) << sub.error().text();
    CreateMonitoredItemsRequest items;
    items.subscription_id = sub->subscription_id;
    items.items = {monitor("Double", 1)};
    ASSERT_TRUE((*client)->create_monitored_items(items, in_seconds(6)).has_value());
    (*client)->health()->expected_items = 1;
    // The first publishing cycle is a second away: its answer goes nowhere.
    relay.swallow_from_server(true);
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    relay.cut();
    relay.swallow_from_server(false);
    ASSERT_TRUE(seen.wait_values(1, 15)) << "no value after the cut";
    std::lock_guard lock(seen.mutex);
    EXPECT_EQ(seen.values.front(), 3.25);
    ASSERT_FALSE(seen.sequences.empty());
    EXPECT_EQ(seen.sequences.front(), 1u) << "the first message was never asked for again";
    for (std::size_t i = 1; i < seen.sequences.size(); ++i)
        EXPECT_EQ(seen.sequences[i], seen.sequences[i - 1] + 1) << "at " << i;
}

TEST(OpcuaSubscriptionPeer, AReactivationThatFindsFewerItemsSaysSo) {
    NodeOpcuaPeer peer;
    REQUIRE_PEER(peer);
    TcpRelay relay(port_of(peer.endpoint()));
    ClientSettings settings = through(relay);
    settings.reconnect_delay = std::chrono::milliseconds(200);
    // Outlives the client, whose event loop calls its handler until it closes.
    Seen seen;
    auto client = Client::connect(settings, in_seconds(10));
    ASSERT_TRUE(client.has_value()) << client.error().text();
    ASSERT_NE(subscribe_counter(**client, seen), 0u);
    (*client)->health()->expected_items = 2;  // one more than the server holds
    relay.cut();
    const auto end = in_seconds(10);
    while (!(*client)->health()->items_not_restored && std::chrono::steady_clock::now() < end) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    EXPECT_TRUE((*client)->health()->items_not_restored);
}

TEST(OpcuaSubscriptionPeer, AServerRestartEndsTheEventLoopAfterThreeAttempts) {
    auto peer = std::make_unique<NodeOpcuaPeer>();
    REQUIRE_PEER(*peer);
    const std::string endpoint = peer->endpoint();
    ClientSettings settings;
    settings.endpoint_url = endpoint;
    settings.reconnect_delay = std::chrono::milliseconds(300);
    // Outlives the client, whose event loop calls its handler until it closes.
    Seen seen;
    auto client = Client::connect(settings, in_seconds(10));
    ASSERT_TRUE(client.has_value()) << client.error().text();
    ASSERT_NE(subscribe_counter(**client, seen), 0u);
    peer.reset();
    peer = std::make_unique<NodeOpcuaPeer>(
        std::vector<std::string>{"OPCUA_PEER_PORT=" + std::to_string(port_of(endpoint))});
    ASSERT_TRUE(peer->running());
    const auto end = in_seconds(20);
    while ((*client)->is_open() && std::chrono::steady_clock::now() < end) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    EXPECT_FALSE((*client)->is_open());
    ASSERT_TRUE((*client)->final_status().has_value());
    EXPECT_FALSE((*client)->health()->connected);
    // A new session on the restarted server works.
    auto fresh = Client::connect(settings, in_seconds(10));
    ASSERT_TRUE(fresh.has_value()) << fresh.error().text();
}

// Basic256Sha256 with SignAndEncrypt and a user name whose password travels
// encrypted, our certificate in a store of its own.
class SecuredSubscriptionPeer : public ::testing::Test {
protected:
    void SetUp() override {
        dir_ = std::filesystem::temp_directory_path() / fmt::format("kelm-secured-subscription-{}", ::getpid());
        std::filesystem::remove_all(dir_);
        auto store = CertificateStore::open(dir_ / "pki", Identity{"urn:kelm-loom", "KelmLoom"});
        ASSERT_TRUE(store) << store.error().text();
        pki_ = std::make_shared<CertificateStore>(std::move(*store));
    }
    void TearDown() override { std::filesystem::remove_all(dir_); }

    ClientSettings settings(const std::string& endpoint_url) const {
        ClientSettings s;
        s.endpoint_url = endpoint_url;
        s.security_policy_uri = "http://opcfoundation.org/UA/SecurityPolicy#Basic256Sha256";
        s.security_mode = MessageSecurityMode::sign_and_encrypt;
        s.pki = pki_;
        s.trust_all_server_certs = true;
        s.credentials = UserCredentials{"operator", "s3cret"};
        s.reconnect_delay = std::chrono::milliseconds(200);
        return s;
    }

    std::filesystem::path dir_;
    std::shared_ptr<CertificateStore> pki_;
};

const std::vector<std::string> kSecuredPeer{"OPCUA_PEER_SECURITY=1", "OPCUA_PEER_USER=operator",
                                            "OPCUA_PEER_PASSWORD=s3cret"};

TEST_F(SecuredSubscriptionPeer, ValuesArriveOverASignedAndEncryptedChannel) {
    NodeOpcuaPeer peer(kSecuredPeer);
    REQUIRE_PEER(peer);
    // Outlives the client, whose event loop calls its handler until it closes.
    Seen seen;
    auto client = Client::connect(settings(peer.endpoint()), in_seconds(10));
    ASSERT_TRUE(client.has_value()) << client.error().text();
    const auto id = subscribe_counter(**client, seen);
    ASSERT_NE(id, 0u);
    ASSERT_TRUE(seen.wait_values(5, 10));
    {
        std::lock_guard lock(seen.mutex);
        for (std::size_t i = 1; i < seen.values.size(); ++i) EXPECT_GT(seen.values[i], seen.values[i - 1]);
    }
    auto count = (*client)->monitored_item_count(id, in_seconds(6));
    ASSERT_TRUE(count.has_value()) << count.error().text();
    EXPECT_EQ(*count, 1u);
}

// The new channel is secured as the first one, and the server accepts the
// activation only when it is signed over its latest nonce and the password
// is encrypted with that nonce.
TEST_F(SecuredSubscriptionPeer, ACutConnectionReactivatesTheSecuredSession) {
    NodeOpcuaPeer peer(kSecuredPeer);
    REQUIRE_PEER(peer);
    TcpRelay relay(port_of(peer.endpoint()));
    // Outlives the client, whose event loop calls its handler until it closes.
    Seen seen;
    auto client =
        Client::connect(settings("opc.tcp://127.0.0.1:" + std::to_string(relay.port()) + "/kelm"), in_seconds(10));
    ASSERT_TRUE(client.has_value()) << client.error().text();
    ASSERT_NE(subscribe_counter(**client, seen), 0u);
    (*client)->health()->expected_items = 1;
    ASSERT_TRUE(seen.wait_values(2, 10));
    const auto first_channel = (*client)->channel().channel_id();

    for (int cut = 1; cut <= 2; ++cut) {
        relay.cut();
        const std::size_t before = seen.value_count();
        ASSERT_TRUE(seen.wait_values(before + 5, 15)) << "no values after cut " << cut;
        EXPECT_TRUE((*client)->is_open());
        EXPECT_TRUE((*client)->health()->connected);
        EXPECT_FALSE((*client)->health()->items_not_restored);
    }
    EXPECT_NE((*client)->channel().channel_id(), first_channel);
    ReadValueId counter;
    counter.node_id = NodeId{1, std::string("Counter")};
    auto read = (*client)->read(std::span(&counter, 1), in_seconds(6));
    ASSERT_TRUE(read.has_value()) << read.error().text();
}

}  // namespace
}  // namespace kelm::opcua
