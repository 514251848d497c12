// Subscribe mode of the adapter against the node-opcua server: refusals,
// notification rounds, keep-alives, and every way a subscription is lost.
#include <gtest/gtest.h>

#include <signal.h>

#include <algorithm>
#include <atomic>
#include <iterator>
#include <thread>

#include <nlohmann/json.hpp>
#include <opcua/client.hpp>
#include <opcua/testing/node_opcua_peer.hpp>
#include <opcua/testing/tcp_relay.hpp>

#include "core/log_capture_test_support.hpp"
#include "sources/opcua/opcua_adapter.hpp"

namespace kelm::sources::opcua {
namespace {

namespace ua = ::kelm::opcua;
using ::kelm::opcua::testing::NodeOpcuaPeer;
using ::kelm::opcua::testing::TcpRelay;
using namespace std::chrono_literals;

#define REQUIRE_PEER(peer)                                                       \
    if ((peer).exit_code() == 77) GTEST_SKIP() << "node-opcua is not installed"; \
    ASSERT_TRUE((peer).running()) << "the node-opcua server did not start"

// The adapter's clock, moved only by the test; read from the session's thread too.
struct ManualClock {
    std::atomic<std::int64_t> offset_ns{0};
    const SteadyTime base = std::chrono::steady_clock::now();
    OpcuaAdapter::Clock fn() {
        return [this] { return base + std::chrono::nanoseconds(offset_ns.load()); };
    }
    void advance(std::chrono::nanoseconds by) { offset_ns += by.count(); }
};

OpcuaNode sampled_node(const std::string& name, std::optional<OpcuaDeadband> deadband = std::nullopt) {
    OpcuaNode n;
    n.node_id = "ns=1;s=" + name;
    n.alias = name;
    n.sampling_interval_ms = 100;
    n.deadband = deadband;
    return n;
}

OpcuaEndpoint subscribing(const std::string& url, std::vector<OpcuaNode> nodes) {
    OpcuaEndpoint e;
    e.id = "cell-1";
    e.name = "Cell";
    e.endpoint = url;
    e.nodes = std::move(nodes);
    e.mode = OpcuaReadMode::subscribe;
    e.request_timeout_ms = 1000;
    return e;
}

std::uint16_t port_of(const std::string& endpoint) {
    return static_cast<std::uint16_t>(std::stoi(endpoint.substr(endpoint.rfind(':') + 1)));
}

Records poll(OpcuaAdapter& adapter) {
    auto polled = adapter.poll();
    EXPECT_TRUE(polled.has_value());
    return polled ? std::move(*polled) : Records{};
}

// Polls until records come, however long a loaded machine takes to deliver
// them: what came, or nothing after 30 s.
Records poll_until_records(OpcuaAdapter& adapter) {
    Records records;
    for (const auto until = std::chrono::steady_clock::now() + 30s;
         records.empty() && std::chrono::steady_clock::now() < until;) {
        std::this_thread::sleep_for(100ms);
        records = poll(adapter);
    }
    return records;
}

std::string error_of(const core::CanonicalMachineData& r) {
    return r.metadata.contains("error") ? r.metadata.at("error").get<std::string>() : std::string();
}

bool subscribed(const OpcuaEndpointState& s) {
    return std::holds_alternative<SubscriptionSubscribed>(s.subscription_state);
}

const OpcuaDeadband kPercent{OpcuaDeadbandKind::percent, 10};

TEST(OpcuaSubscribePeer, TooManySubscriptionsFallsBackToPolledReadsAndRetriesAMinuteLater) {
    NodeOpcuaPeer peer({"OPCUA_PEER_MAX_SUBSCRIPTIONS=1"});
    REQUIRE_PEER(peer);
    // Someone else holds the server's only subscription.
    ua::ClientSettings other;
    other.endpoint_url = peer.endpoint();
    auto occupant = ua::Client::connect(other, std::chrono::steady_clock::now() + 10s);
    ASSERT_TRUE(occupant.has_value()) << occupant.error().text();
    ASSERT_TRUE((*occupant)
                    ->create_subscription(
                        ua::CreateSubscriptionRequest{}, [](const ua::NotificationMessage&) {},
                        std::chrono::steady_clock::now() + 5s)
                    .has_value());

    core::test_support::LogCapture log("kelm_loom::adapters::opcua");
    ManualClock clock;
    OpcuaAdapter adapter({subscribing(peer.endpoint(), {sampled_node("Counter")})}, clock.fn());
    auto& state = adapter.endpoints()[0];
    const std::string refused =
        "subscription refused (CreateSubscription: BadTooManySubscriptions); polling every 1000ms";
    const std::string warning =
        "warning: OPC-UA endpoint cell-1 refused the subscription (CreateSubscription: BadTooManySubscriptions); "
        "polling every 1s instead";

    auto records = poll(adapter);
    ASSERT_EQ(records.size(), 1u);
    EXPECT_TRUE(records[0].metadata.contains("Counter"));
    ASSERT_TRUE(std::holds_alternative<SubscriptionRefused>(state.subscription_state));
    EXPECT_EQ(std::get<SubscriptionRefused>(state.subscription_state).text, refused);
    EXPECT_EQ(std::get<SubscriptionRefused>(state.subscription_state).retry_at, clock.fn()() + 60s);
    EXPECT_EQ(adapter.device_descriptors()[0].last_error, refused);
    auto lines = log.lines();
    EXPECT_EQ(std::count(lines.begin(), lines.end(), warning), 1);

    // Polled every interval meanwhile, without asking again.
    clock.advance(500ms);
    EXPECT_TRUE(poll(adapter).empty());
    clock.advance(500ms);
    EXPECT_EQ(poll(adapter).size(), 1u);
    clock.advance(58s);
    EXPECT_EQ(poll(adapter).size(), 1u);
    lines = log.lines();
    EXPECT_EQ(std::count(lines.begin(), lines.end(), warning), 1);

    // A minute after the refusal the adapter asks again and gets it.
    (*occupant)->close(std::chrono::steady_clock::now() + 5s);
    clock.advance(1s);
    poll(adapter);
    EXPECT_TRUE(subscribed(state));
    EXPECT_EQ(adapter.device_descriptors()[0].last_error, std::nullopt);
}

TEST(OpcuaSubscribePeer, ARefusedPercentDeadbandDeletesTheSubscription) {
    NodeOpcuaPeer peer({"OPCUA_PEER_MAX_SUBSCRIPTIONS=1"});
    REQUIRE_PEER(peer);
    ManualClock clock;
    OpcuaAdapter adapter(
        {subscribing(peer.endpoint(), {sampled_node("Counter", kPercent), sampled_node("Level", kPercent)})},
        clock.fn());
    auto& state = adapter.endpoints()[0];
    auto records = poll(adapter);
    ASSERT_EQ(records.size(), 1u);  // the polled read of the same poll
    ASSERT_TRUE(std::holds_alternative<SubscriptionRefused>(state.subscription_state));
    EXPECT_EQ(std::get<SubscriptionRefused>(state.subscription_state).text,
              "subscription refused (1/2 monitored item(s) refused: Counter=BadMonitoredItemFilterUnsupported); "
              "polling every "
              "1000ms");
    // The server's only subscription is free again: the refused one was deleted.
    ua::ClientSettings other;
    other.endpoint_url = peer.endpoint();
    auto client = ua::Client::connect(other, std::chrono::steady_clock::now() + 10s);
    ASSERT_TRUE(client.has_value());
    EXPECT_TRUE((*client)
                    ->create_subscription(
                        ua::CreateSubscriptionRequest{}, [](const ua::NotificationMessage&) {},
                        std::chrono::steady_clock::now() + 5s)
                    .has_value());
}

TEST(OpcuaSubscribePeer, FiveRefusedItemsListTheFirstThree) {
    NodeOpcuaPeer peer;
    REQUIRE_PEER(peer);
    ManualClock clock;
    OpcuaAdapter adapter(
        {subscribing(peer.endpoint(), {sampled_node("Counter", kPercent), sampled_node("Double", kPercent),
                                       sampled_node("Float", kPercent), sampled_node("Int32", kPercent),
                                       sampled_node("UInt16", kPercent)})},
        clock.fn());
    poll(adapter);
    const auto& state = adapter.endpoints()[0];
    ASSERT_TRUE(std::holds_alternative<SubscriptionRefused>(state.subscription_state));
    EXPECT_EQ(
        std::get<SubscriptionRefused>(state.subscription_state).text,
        "subscription refused (5/5 monitored item(s) refused: Counter=BadMonitoredItemFilterUnsupported, "
        "Double=BadMonitoredItemFilterUnsupported, Float=BadMonitoredItemFilterUnsupported); polling every 1000ms");
}

TEST(OpcuaSubscribePeer, ACreationWithoutAnswerIsAFailureThatClosesTheSession) {
    NodeOpcuaPeer peer;
    REQUIRE_PEER(peer);
    ManualClock clock;
    OpcuaAdapter adapter({subscribing(peer.endpoint(), {sampled_node("Counter")})}, clock.fn());
    auto& state = adapter.endpoints()[0];
    ASSERT_TRUE(adapter.ensure_session(state).has_value());
    ::kill(peer.pid(), SIGSTOP);
    auto records = poll(adapter);
    ::kill(peer.pid(), SIGCONT);
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(error_of(records[0]), "OPC-UA subscribe failed for cell-1: CreateSubscription timed out");
    EXPECT_EQ(state.session, nullptr);
    EXPECT_TRUE(std::holds_alternative<SubscriptionWanted>(state.subscription_state));
    // One offline record per interval at most.
    clock.advance(100ms);
    EXPECT_TRUE(poll(adapter).empty() || subscribed(state));
}

TEST(OpcuaSubscribePeer, ThreeQueuedSamplesInOnePublishGiveThreeRecordsInOrder) {
    NodeOpcuaPeer peer;
    REQUIRE_PEER(peer);
    OpcuaNode counter = sampled_node("Counter");
    counter.queue_size = 3;
    OpcuaEndpoint e = subscribing(peer.endpoint(), {counter, sampled_node("Double")});
    e.publishing_interval_ms = 1000;
    // The first poll connects and subscribes; a loaded machine may need far
    // longer than a second for it, and no deadline is tested here.
    e.request_timeout_ms = 60000;
    ManualClock clock;
    OpcuaAdapter adapter({e}, clock.fn());
    // On a slow machine the first publish can arrive within the poll that
    // subscribes: its records count.
    Records records = poll(adapter);
    ASSERT_TRUE(subscribed(adapter.endpoints()[0]));
    // A record carries the latest value of each item. On a loaded machine
    // the two items' first values can come in separate publishes, so the
    // first records may hold only one; every record after the first that
    // holds both holds both.
    const auto values_of = [](const core::CanonicalMachineData& r) {
        return r.metadata.contains("Counter") + r.metadata.contains("Double");
    };
    const auto holds_both = [&](const core::CanonicalMachineData& r) { return values_of(r) == 2; };
    const auto complete = [&] { return std::ranges::count_if(records, holds_both); };
    // The first values, then three per publish: gathered over as many
    // polls as a loaded machine needs to see two publishes.
    for (const auto until = std::chrono::steady_clock::now() + 60s;
         complete() < 7 && std::chrono::steady_clock::now() < until;) {
        std::this_thread::sleep_for(100ms);
        for (auto& r : poll(adapter)) records.push_back(std::move(r));
    }
    ASSERT_GE(complete(), 7);
    const auto first = std::ranges::find_if(records, holds_both);
    for (auto it = std::next(first); it != records.end(); ++it) {
        ASSERT_EQ(values_of(*it), 2);
        EXPECT_GT(it->metadata.at("Counter").get<double>(), std::prev(it)->metadata.at("Counter").get<double>());
        EXPECT_EQ(it->metadata.at("Double").get<double>(), 3.25);
    }
    std::size_t carried = 0;
    for (const auto& r : records) carried += values_of(r);
    EXPECT_GE(adapter.endpoints()[0].data_points, carried);
    EXPECT_TRUE(adapter.endpoints()[0].last_read.has_value());
}

TEST(OpcuaSubscribePeer, AnIdleMachineGivesOneRecordAndKeepAlivesKeepItAlive) {
    NodeOpcuaPeer peer;
    REQUIRE_PEER(peer);
    OpcuaEndpoint e = subscribing(peer.endpoint(), {sampled_node("Double")});
    e.publishing_interval_ms = 250;
    OpcuaAdapter adapter({e});  // the real clock: keep-alives must be what keeps it
    auto& state = adapter.endpoints()[0];
    // On a slow machine the first publish can arrive within the poll that
    // subscribes: its record counts.
    Records first = poll(adapter);
    ASSERT_TRUE(subscribed(state));
    // 250 ms x 3 x 10 keep-alives is 7.5 s: the 10 s floor applies.
    EXPECT_EQ(std::get<SubscriptionSubscribed>(state.subscription_state).silence_timeout, 10s);
    // The first publish carries the value: waited for, however long a
    // loaded machine takes to deliver it.
    if (first.empty()) first = poll_until_records(adapter);
    EXPECT_EQ(first.size(), 1u);
    for (int i = 0; i < 6; ++i) {
        std::this_thread::sleep_for(2s);
        EXPECT_TRUE(poll(adapter).empty());
    }
    EXPECT_TRUE(subscribed(state));
    EXPECT_TRUE(state.connected);
}

TEST(OpcuaSubscribePeer, APausedServerIsLostBySilenceAndRebuilt) {
    NodeOpcuaPeer peer;
    REQUIRE_PEER(peer);
    OpcuaEndpoint e = subscribing(peer.endpoint(), {sampled_node("Counter")});
    e.publishing_interval_ms = 250;
    ManualClock clock;
    OpcuaAdapter adapter({e}, clock.fn());
    auto& state = adapter.endpoints()[0];
    poll(adapter);
    ASSERT_TRUE(subscribed(state));
    EXPECT_FALSE(poll_until_records(adapter).empty());

    ::kill(peer.pid(), SIGSTOP);
    // Values already on their way when the server stopped are taken first:
    // after the pause only the loss may come.
    std::this_thread::sleep_for(300ms);
    while (!poll(adapter).empty()) std::this_thread::sleep_for(300ms);
    clock.advance(11s);
    auto records = poll(adapter);
    ::kill(peer.pid(), SIGCONT);
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(error_of(records[0]), "OPC-UA subscription for cell-1 lost: no publish response for 11s");
    EXPECT_EQ(state.session, nullptr);
    EXPECT_TRUE(std::holds_alternative<SubscriptionWanted>(state.subscription_state));

    clock.advance(1s);
    poll(adapter);
    ASSERT_TRUE(subscribed(state));
    EXPECT_FALSE(poll_until_records(adapter).empty());
}

TEST(OpcuaSubscribePeer, ACutConnectionIsReactivatedAndValuesKeepComing) {
    NodeOpcuaPeer peer;
    REQUIRE_PEER(peer);
    TcpRelay relay(port_of(peer.endpoint()));
    OpcuaEndpoint e =
        subscribing("opc.tcp://127.0.0.1:" + std::to_string(relay.port()) + "/kelm", {sampled_node("Counter")});
    e.publishing_interval_ms = 250;
    ManualClock clock;
    OpcuaAdapter adapter({e}, clock.fn());
    auto& state = adapter.endpoints()[0];
    poll(adapter);
    ASSERT_TRUE(subscribed(state));
    const ua::Client* session = state.session.get();
    EXPECT_FALSE(poll_until_records(adapter).empty());

    relay.cut();
    std::this_thread::sleep_for(100ms);
    poll(adapter);  // drains what came before the cut
    // The client reconnects and reactivates on its own thread: wait for the
    // values to come again, not for a fixed time a busy machine outlasts.
    EXPECT_FALSE(poll_until_records(adapter).empty());
    EXPECT_TRUE(subscribed(state));
    EXPECT_EQ(state.session.get(), session);
    EXPECT_TRUE(state.connected);
}

TEST(OpcuaSubscribePeer, AServerRestartEndsTheRetriesAndTheNextPollBuildsANewSession) {
    auto peer = std::make_unique<NodeOpcuaPeer>();
    REQUIRE_PEER(*peer);
    const std::string url = peer->endpoint();
    OpcuaEndpoint e = subscribing(url, {sampled_node("Counter")});
    e.publishing_interval_ms = 250;
    ManualClock clock;  // never moves: only the event loop's end can end this session
    OpcuaAdapter adapter({e}, clock.fn());
    auto& state = adapter.endpoints()[0];
    poll(adapter);
    ASSERT_TRUE(subscribed(state));
    const ua::Client* first = state.session.get();

    peer.reset();
    peer = std::make_unique<NodeOpcuaPeer>(std::vector<std::string>{"OPCUA_PEER_PORT=" + std::to_string(port_of(url))});
    ASSERT_TRUE(peer->running());
    const auto end = std::chrono::steady_clock::now() + 20s;
    while (state.session->is_open() && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(50ms);
    ASSERT_FALSE(state.session->is_open());

    poll(adapter);
    ASSERT_TRUE(subscribed(state));
    EXPECT_NE(state.session.get(), first);
    EXPECT_FALSE(poll_until_records(adapter).empty());
}

TEST(OpcuaSubscribePeer, ItemsNotRestoredAfterAReconnectRebuildTheSubscription) {
    NodeOpcuaPeer peer;
    REQUIRE_PEER(peer);
    ManualClock clock;
    OpcuaAdapter adapter({subscribing(peer.endpoint(), {sampled_node("Counter")})}, clock.fn());
    auto& state = adapter.endpoints()[0];
    poll(adapter);
    ASSERT_TRUE(subscribed(state));
    EXPECT_EQ(state.session->health()->expected_items, 1u);
    // What the event loop sets when a reactivation finds fewer items.
    state.session->health()->items_not_restored = true;
    auto records = poll(adapter);
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(error_of(records[0]), "OPC-UA subscription for cell-1 lost: subscription not restored after reconnect");
    EXPECT_TRUE(std::holds_alternative<SubscriptionWanted>(state.subscription_state));
    clock.advance(1s);
    poll(adapter);
    EXPECT_TRUE(subscribed(state));
    EXPECT_FALSE(state.session->health()->items_not_restored);
}

TEST(OpcuaSubscribePeer, AServerEndingTheSubscriptionIsALoss) {
    NodeOpcuaPeer peer;
    REQUIRE_PEER(peer);
    ManualClock clock;
    OpcuaAdapter adapter({subscribing(peer.endpoint(), {sampled_node("Counter")})}, clock.fn());
    auto& state = adapter.endpoints()[0];
    poll(adapter);
    ASSERT_TRUE(subscribed(state));
    // The status change a server sends when it ends a subscription.
    ua::NotificationMessage ended;
    ended.keep_alive = false;
    ended.status_changes = {ua::status::BadTimeout};
    on_subscription_notification(*state.subscription_buffer, *state.settings, ended, clock.fn()());
    auto records = poll(adapter);
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(error_of(records[0]), "OPC-UA subscription for cell-1 lost: server ended the subscription (BadTimeout)");
    EXPECT_EQ(adapter.device_descriptors()[0].last_error,
              "OPC-UA subscription for cell-1 lost: server ended the subscription (BadTimeout)");
}

}  // namespace
}  // namespace kelm::sources::opcua
