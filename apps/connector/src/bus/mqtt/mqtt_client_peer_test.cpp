// Against a real Mosquitto broker (scripts/peers/mosquitto.sh).
#include "bus/mqtt/mqtt_client.hpp"

#include <arpa/inet.h>
#include <mosquitto.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "bus/mqtt/mqtt_peer_test_support.hpp"
#include "core/log_capture_test_support.hpp"

namespace kelm::bus {
namespace {

using namespace std::chrono_literals;
using testing::await_probes;
using testing::Broker;
using testing::count_on;
using testing::Inbox;
using testing::wait_until;

MqttClientSetup setup_for(const std::string& url, std::string label, std::vector<std::string> filters = {},
                          Inbox* inbox = nullptr, std::optional<int> keep_alive_s = std::nullopt) {
    MqttConfig config;
    config.url = url;
    MqttClientSetup s;
    s.options = *mqtt_client_options(config, label, "00c0ffee");
    if (keep_alive_s) s.options.keep_alive_s = *keep_alive_s;
    s.label = std::move(label);
    s.filters = std::move(filters);
    s.backoff_first = 50ms;
    s.backoff_cap = 200ms;
    if (inbox) {
        s.on_message = inbox->hook();
        s.on_oversize = [inbox](std::size_t) {
            std::lock_guard lock(inbox->mutex);
            ++inbox->oversize;
        };
    }
    return s;
}

// A subscriber on `filters` filing into `inbox`, and a publisher.
struct ClientPair {
    std::shared_ptr<MqttClient> sub;
    std::shared_ptr<MqttClient> pub;
    bool connected() const { return sub->status()->connected && pub->status()->connected; }
};

ClientPair start_pair(const Broker& broker, std::string sub_label, std::vector<std::string> filters, Inbox& inbox) {
    return {MqttClient::start(setup_for(broker.url(), std::move(sub_label), std::move(filters), &inbox)),
            MqttClient::start(setup_for(broker.url(), "sink"))};
}

// Probes on `topic` through our publisher until the subscription is in
// place, whose confirmations of the probes are waited for too: the test
// counts confirmations from `confirmed()` on return.
bool await_subscription(MqttClient& pub, Inbox& inbox, const std::string& topic) {
    const std::uint64_t confirmed = pub.confirmed();
    const auto sent =
        await_probes(inbox, topic, [&](const std::string& probe) { return pub.try_publish(topic, probe).has_value(); });
    return sent && wait_until([&] { return pub.confirmed() - confirmed >= *sent; }, 5s);
}

TEST(MqttClientPeer, PublishIsConfirmedAndReceivedBySubscriber) {
    Broker broker;
    if (!broker.up()) GTEST_SKIP() << "mosquitto is not installed";
    Inbox inbox;
    const auto clients = start_pair(broker, "'sub'", {"plant/+/temp", "plant/#"}, inbox);
    const auto& [sub, pub] = clients;
    ASSERT_TRUE(wait_until([&] { return clients.connected(); }, 5s));
    // Only "plant/#" takes the probe: it comes back once.
    ASSERT_TRUE(await_subscription(*pub, inbox, "plant/probe"));
    const auto probes = pub->confirmed();

    auto [ack, verdict] = core::Ack::create();
    ASSERT_TRUE(pub->try_publish("plant/a/temp", "21.5", &ack));
    ack.settle(core::AckOutcome::Done);
    const auto v = verdict.wait_for(5s);
    ASSERT_TRUE(v);
    EXPECT_EQ(v->outcome, core::AckOutcome::Done);
    EXPECT_EQ(pub->confirmed() - probes, 1U);
    // Overlapping filters of one client: the broker delivers once or twice,
    // never zero times.
    ASSERT_TRUE(inbox.wait_for_count(1, 5s));
    EXPECT_EQ(inbox.messages[0], (std::pair<std::string, std::string>{"plant/a/temp", "21.5"}));
    EXPECT_EQ(mqtt_last_error(*pub->status()), std::nullopt);
}

// Callers on several threads, each waiting for its record's confirmation
// before the next, as ingest callers do: every record is queued while the
// link is busy with others or waits, and each must still leave and be
// confirmed once.
TEST(MqttClientPeer, PublishesFromManyThreadsAreEachConfirmedOnce) {
    Broker broker;
    if (!broker.up()) GTEST_SKIP() << "mosquitto is not installed";
    Inbox inbox;
    const auto clients = start_pair(broker, "'sub'", {"plant/burst/#"}, inbox);
    ASSERT_TRUE(wait_until([&] { return clients.connected(); }, 5s));
    ASSERT_TRUE(await_subscription(*clients.pub, inbox, "plant/burst/probe"));
    const auto& pub = clients.pub;
    const auto probes = pub->confirmed();

    constexpr int kThreads = 8;
    constexpr int kEach = 50;
    std::atomic<int> confirmed{0};
    std::vector<std::thread> callers;
    for (int t = 0; t < kThreads; ++t)
        callers.emplace_back([&, t] {
            for (int i = 0; i < kEach; ++i) {
                auto [ack, verdict] = core::Ack::create();
                if (!pub->try_publish(fmt::format("plant/burst/{}", t), std::to_string(i), &ack)) return;
                ack.settle(core::AckOutcome::Done);
                const auto v = verdict.wait_for(5s);
                if (!v || v->outcome != core::AckOutcome::Done) return;
                confirmed.fetch_add(1);
            }
        });
    for (auto& c : callers) c.join();
    EXPECT_EQ(confirmed.load(), kThreads * kEach);
    EXPECT_EQ(pub->confirmed() - probes, static_cast<std::uint64_t>(kThreads * kEach));
    ASSERT_TRUE(inbox.wait_for_count(kThreads * kEach, 5s));
    std::lock_guard lock(inbox.mutex);
    EXPECT_EQ(inbox.messages.size(), static_cast<std::size_t>(kThreads * kEach));
}

// Records queued as fast as the queue takes them, without waiting for the
// one before: libmosquitto writes a wake-up byte to a pipe of its own on
// every publish, which this link never reads, so far more publishes than
// that pipe holds must still leave at once and each be confirmed once.
TEST(MqttClientPeer, ThousandsOfQueuedPublishesAreEachConfirmedOnce) {
    Broker broker;
    if (!broker.up()) GTEST_SKIP() << "mosquitto is not installed";
    Inbox inbox;
    const auto clients = start_pair(broker, "'sub'", {"plant/flood/#"}, inbox);
    ASSERT_TRUE(wait_until([&] { return clients.connected(); }, 5s));
    ASSERT_TRUE(await_subscription(*clients.pub, inbox, "plant/flood/probe"));
    const auto& pub = clients.pub;

    constexpr int kRecords = 5000;
    std::vector<core::AckReceiver> verdicts;
    verdicts.reserve(kRecords);
    for (int i = 0; i < kRecords; ++i) {
        auto [ack, verdict] = core::Ack::create();
        // A full queue refuses; the record is offered again once it drains.
        while (!pub->try_publish("plant/flood/a", std::to_string(i), &ack))
            ASSERT_TRUE(wait_until([&] { return pub->pending() < 512; }, 5s));
        ack.settle(core::AckOutcome::Done);
        verdicts.push_back(std::move(verdict));
    }
    for (auto& verdict : verdicts) {
        const auto v = verdict.wait_for(10s);
        ASSERT_TRUE(v);
        EXPECT_EQ(v->outcome, core::AckOutcome::Done);
    }
    ASSERT_TRUE(wait_until([&] { return count_on(inbox, "plant/flood/a") >= kRecords; }, 10s));
    EXPECT_EQ(count_on(inbox, "plant/flood/a"), static_cast<std::size_t>(kRecords));
}

TEST(MqttClientPeer, RefusesWildcardTopicsOversizeRecordsAndAFullQueue) {
    MqttConfig config;
    config.url = "mqtt://127.0.0.1:1";  // nothing listens: requests stay queued
    auto s = setup_for(config.url, "sink");
    s.queue_capacity = 2;
    auto client = MqttClient::start(std::move(s));

    // Topics the library would refuse only when sending, where the record
    // would be dropped unseen, are refused here.
    const struct {
        std::string topic;
        std::string reason;
    } refused[] = {
        {"plant/+/data", "wildcards (+, #) are not allowed"},
        {"plant/#", "wildcards (+, #) are not allowed"},
        {"", "the topic is empty"},
        {"a\tb", "not UTF-8 text without control characters"},
        {"a\x7f" "b", "not UTF-8 text without control characters"},
        {"caf\xE9", "not UTF-8 text without control characters"},
    };
    for (const auto& c : refused) {
        const auto got = client->try_publish(c.topic, "{}");
        ASSERT_FALSE(got) << c.topic;
        EXPECT_FALSE(got.error().permanent) << c.topic;
        EXPECT_TRUE(got.error().message.ends_with(c.reason)) << got.error().message;
    }
    EXPECT_EQ(client->pending(), 0U);

    // 2 + 1 fixed header, 2 + 4 topic, 2 packet id: a payload of 10229 bytes
    // makes a packet of exactly 10240.
    EXPECT_EQ(mqtt_publish_packet_size(4, 10229), 10240U);
    EXPECT_TRUE(client->try_publish("t/ok", std::string(10229, 'x')));
    const auto big = client->try_publish("t/ok", std::string(10230, 'x'));
    ASSERT_FALSE(big);
    EXPECT_TRUE(big.error().permanent);
    EXPECT_EQ(big.error().message, "record of 10241 bytes exceeds the MQTT packet limit of 10240 bytes");

    EXPECT_TRUE(client->try_publish("t/ok", "2"));
    const auto full = client->try_publish("t/ok", "3");
    ASSERT_FALSE(full);
    EXPECT_EQ(full.error().message, "request queue is full");
    EXPECT_FALSE(full.error().permanent);
    EXPECT_EQ(client->pending(), 2U);

    // A refused publish takes no part of the record's acknowledgement.
    auto [ack, verdict] = core::Ack::create();
    EXPECT_FALSE(client->try_publish("t/ok", std::string(10230, 'x'), &ack));
    EXPECT_FALSE(client->try_publish("t/ok", "4", &ack));
    ack.settle(core::AckOutcome::Done);
    const auto v = verdict.try_get();
    ASSERT_TRUE(v);
    EXPECT_EQ(v->outcome, core::AckOutcome::Done);
}

TEST(MqttClientPeer, StopSettlesUnsentPublishesForRetry) {
    auto client = MqttClient::start(setup_for("mqtt://127.0.0.1:1", "sink"));
    auto [ack, verdict] = core::Ack::create();
    ASSERT_TRUE(client->try_publish("t/x", "1", &ack));
    ack.settle(core::AckOutcome::Done);
    EXPECT_TRUE(client->stop(2s));
    const auto v = verdict.wait_for(1s);
    ASSERT_TRUE(v);
    EXPECT_EQ(v->outcome, core::AckOutcome::Retry);
    EXPECT_FALSE(client->status()->connected);
    // A stopped client refuses at once.
    EXPECT_EQ(client->try_publish("t/x", "2").error().message, "request queue is closed");
}

// A loopback port whose queue of connections not yet taken is full, so that
// the system drops a new connection's opening packets and a client's
// connect waits, resending them, until the port is let go.
class FullListener {
public:
    FullListener() {
        listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
        ::listen(listener_, 0);
        socklen_t length = sizeof addr;
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &length);
        port_ = ntohs(addr.sin_port);
        // What the queue holds: one, then the one the system keeps beside it.
        for (int i = 0; i < 2; ++i) {
            const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
            (void)::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
            fillers_.push_back(fd);
        }
    }
    ~FullListener() { release(); }
    std::uint16_t port() const { return port_; }
    // The next opening packet a client resends is refused.
    void release() {
        for (const int fd : fillers_) ::close(fd);
        fillers_.clear();
        if (listener_ >= 0) ::close(listener_);
        listener_ = -1;
    }

private:
    int listener_ = -1;
    std::uint16_t port_ = 0;
    std::vector<int> fillers_;
};

// An owner whose stop gave up on a link stuck in its connect starts a new
// client on the same status: the old link, ending later, leaves the new
// link's word standing.
TEST(MqttClientPeer, ALinkThatEndsAfterItsSuccessorStartedLeavesTheStatusToIt) {
    Broker broker;
    if (!broker.up()) GTEST_SKIP() << "mosquitto is not installed";
    FullListener full;
    auto stuck_setup = setup_for(fmt::format("mqtt://127.0.0.1:{}", full.port()), "'old'");
    const auto status = stuck_setup.status;
    auto stuck = MqttClient::start(std::move(stuck_setup));
    ASSERT_FALSE(stuck->stop(300ms)) << "the link's connect ended before the test could hold it there";

    auto next_setup = setup_for(broker.url(), "'new'");
    next_setup.status = status;
    auto next = MqttClient::start(std::move(next_setup));
    ASSERT_TRUE(wait_until([&] { return status->connected.load(); }, 5s));

    full.release();
    // Its end closes its queue.
    ASSERT_TRUE(wait_until(
        [&] {
            const auto sent = stuck->try_publish("t/x", "1");
            return !sent && sent.error().message == "request queue is closed";
        },
        20s));
    EXPECT_TRUE(status->connected.load());
    EXPECT_EQ(status->last_error(), std::nullopt);
}

TEST(MqttClientPeer, BrokerRestartBacksOffResubscribesAndResumesPublishing) {
    Broker broker;
    if (!broker.up()) GTEST_SKIP() << "mosquitto is not installed";
    core::test_support::LogCapture log("kelm_loom::adapters::mqtt");
    Inbox inbox;
    const auto clients = start_pair(broker, "'src'", {"line/1"}, inbox);
    const auto& [sub, pub] = clients;
    ASSERT_TRUE(wait_until([&] { return clients.connected(); }, 5s));
    ASSERT_TRUE(await_subscription(*pub, inbox, "line/1"));
    ASSERT_TRUE(pub->try_publish("line/1", "before"));
    ASSERT_TRUE(inbox.wait_for_count(1, 5s));

    broker.halt();
    ASSERT_TRUE(wait_until([&] { return !sub->status()->connected && !pub->status()->connected; }, 5s));
    EXPECT_TRUE(mqtt_last_error(*pub->status()).has_value());
    // Published while the broker is away: kept in the queue, not lost.
    auto [ack, verdict] = core::Ack::create();
    ASSERT_TRUE(pub->try_publish("line/1", "during", &ack));
    ack.settle(core::AckOutcome::Done);
    std::this_thread::sleep_for(600ms);  // several back-off rounds
    EXPECT_FALSE(verdict.try_get());
    broker.resume();

    ASSERT_TRUE(wait_until([&] { return clients.connected(); }, 5s));
    const auto v = verdict.wait_for(5s);
    ASSERT_TRUE(v);
    EXPECT_EQ(v->outcome, core::AckOutcome::Done);
    // The subscriber subscribes again on its new connection. The message
    // above may have reached the broker before the subscription did (a clean
    // session keeps nothing), so once probes come back, publish once more.
    ASSERT_TRUE(await_subscription(*pub, inbox, "line/1"));
    ASSERT_TRUE(pub->try_publish("line/1", "after"));
    ASSERT_TRUE(wait_until(
        [&] {
            std::lock_guard lock(inbox.mutex);
            return !inbox.messages.empty() && inbox.messages.back().second == "after";
        },
        5s));

    // One warning per client and outage, debug lines while it stays down,
    // one "connected" line per recovery.
    std::size_t warnings = 0, still_down = 0, connected = 0;
    for (const auto& line : log.lines()) {
        if (line.starts_with("warning: MQTT sink: connection lost/failed (retrying with backoff): ")) ++warnings;
        if (line.starts_with("debug: MQTT sink: still down: ")) ++still_down;
        if (line == "info: MQTT sink: connected") ++connected;
    }
    EXPECT_EQ(warnings, 1U);
    EXPECT_GE(still_down, 2U);
    EXPECT_EQ(connected, 1U);
    EXPECT_EQ(mqtt_last_error(*pub->status()), std::nullopt);
}

// A broker that stops answering (a frozen process, a link dropped without a
// word) is noticed by the keep-alive and named so, not as an unknown fault.
TEST(MqttClientPeer, ASilentBrokerIsNamedAsAKeepAliveTimeout) {
    Broker broker;
    if (!broker.up()) GTEST_SKIP() << "mosquitto is not installed";
    core::test_support::LogCapture log("kelm_loom::adapters::mqtt");
    // Five seconds: the library's least.
    const auto client = MqttClient::start(setup_for(broker.url(), "sink", {}, nullptr, 5));
    ASSERT_TRUE(wait_until([&] { return client->status()->connected.load(); }, 5s));
    broker.freeze();
    const std::string said = "no answer from the broker within the keep-alive";
    const std::string warning = "warning: MQTT sink: connection lost/failed (retrying with backoff): " + said;
    // The link is marked down before its warning is written: both are
    // waited for, and read while the broker is still frozen, since once it
    // goes on the client connects again at once and clears its error.
    const bool lost = wait_until([&] { return !client->status()->connected.load(); }, 30s);
    const bool warned = wait_until([&] { return std::ranges::count(log.lines(), warning) > 0; }, 10s);
    const auto error = mqtt_last_error(*client->status());
    const auto warnings = log.lines();
    broker.thaw();
    ASSERT_TRUE(lost);
    EXPECT_TRUE(warned);
    EXPECT_EQ(error, said);
    EXPECT_EQ(std::ranges::count(warnings, warning), 1);
    ASSERT_TRUE(wait_until([&] { return client->status()->connected.load(); }, 30s));
    EXPECT_EQ(mqtt_last_error(*client->status()), std::nullopt);
}

// A publisher without our packet limit, straight on libmosquitto.
void raw_publish(int port, const std::vector<std::pair<std::string, std::string>>& messages) {
    mosquitto* m = mosquitto_new("raw-publisher", true, nullptr);
    ASSERT_NE(m, nullptr);
    ASSERT_EQ(mosquitto_connect(m, "127.0.0.1", port, 20), MOSQ_ERR_SUCCESS);
    for (const auto& [topic, payload] : messages)
        ASSERT_EQ(
            mosquitto_publish(m, nullptr, topic.c_str(), static_cast<int>(payload.size()), payload.data(), 1, false),
            MOSQ_ERR_SUCCESS);
    for (int i = 0; i < 20; ++i) mosquitto_loop(m, 20, 1);
    mosquitto_disconnect(m);
    mosquitto_destroy(m);
}

TEST(MqttClientPeer, IncomingMessageAboveThePacketLimitIsDropped) {
    Broker broker;
    if (!broker.up()) GTEST_SKIP() << "mosquitto is not installed";
    Inbox inbox;
    auto sub = MqttClient::start(setup_for(broker.url(), "'src'", {"big/#"}, &inbox));
    ASSERT_TRUE(wait_until([&] { return sub->status()->connected.load(); }, 5s));
    ASSERT_TRUE(await_probes(inbox, "big/probe", [&](const std::string& probe) {
        raw_publish(broker.port(), {{"big/probe", probe}});
        return true;
    }));
    // Topic "big/1" (5 bytes): a payload of 10228 makes 10240 at QoS 1.
    raw_publish(broker.port(), {{"big/1", std::string(10229, 'x')}, {"big/1", std::string(10228, 'y')}});
    ASSERT_TRUE(inbox.wait_for_count(1, 5s));
    std::this_thread::sleep_for(100ms);
    std::lock_guard lock(inbox.mutex);
    ASSERT_EQ(inbox.messages.size(), 1U);
    EXPECT_EQ(inbox.messages[0].second, std::string(10228, 'y'));
    EXPECT_EQ(inbox.oversize, 1U);
}

}  // namespace
}  // namespace kelm::bus
