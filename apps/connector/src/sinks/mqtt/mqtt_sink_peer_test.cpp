// Against a real Mosquitto broker (scripts/peers/mosquitto.sh).
#include "sinks/mqtt/mqtt_sink.hpp"

#include <gtest/gtest.h>

#include "bus/mqtt/mqtt_peer_test_support.hpp"
#include "core/log_capture_test_support.hpp"
#include "sinks/mqtt/mqtt_outlet_sink.hpp"

namespace kelm::sinks::mqtt {
namespace {

using namespace std::chrono_literals;
using bus::testing::Broker;
using bus::testing::Inbox;
using bus::testing::wait_until;

// Short reconnect pauses, 50 ms at first and 200 ms at most, so that a reconnect fits well inside
// the 5 s and 10 s waits of the tests.
bus::MqttClientSetup fast_link() {
    bus::MqttClientSetup link;
    link.backoff_first = 50ms;
    link.backoff_cap = 200ms;
    return link;
}

// Returns a client that is already receiving on `filter`, so messages published afterwards are not
// missed. `filter` must be a plain topic without wildcards, since the probes are published on it.
// Callers declare the inbox before the returned client, so it is destroyed after their handle to
// that client.
std::shared_ptr<bus::MqttClient> subscriber(const std::string& url, const std::string& filter, Inbox& inbox) {
    bus::MqttConfig config;
    config.url = url;
    bus::MqttClientSetup s = fast_link();
    s.options = *bus::mqtt_client_options(config, "test-sub", "00000001");
    s.label = "'sub'";
    s.filters = {filter};
    s.on_message = inbox.hook();
    auto client = bus::MqttClient::start(std::move(s));
    EXPECT_TRUE(wait_until([&] { return client->status()->connected.load(); }, 5s));
    // Its own probes on `filter`, a plain topic, come back once the subscription is in place.
    EXPECT_TRUE(bus::testing::await_probes(
        inbox, filter, [&](const std::string& probe) { return client->try_publish(filter, probe).has_value(); }));
    return client;
}

// Needs no broker: each case fails before a client is started. The first case has a usable
// address, so its error can come only from the missing topic.
TEST(MqttSinkOpen, RefusedSettings) {
    struct Case {
        std::optional<std::string> sink_topic;
        std::string url;
        std::string message;
    };
    const Case cases[] = {
        {std::nullopt, "mqtt://127.0.0.1", "mqtt.sink_topic not set"},
        {"out", "mqtt://", "empty broker host in 'mqtt://'"},
        {"out", "host:x", "invalid port in 'host:x': invalid digit found in string"},
    };
    for (const auto& c : cases) {
        bus::MqttConfig config;
        config.url = c.url;
        config.sink_topic = c.sink_topic;
        auto sink = MqttSink::open(config, "abcdef01");
        ASSERT_FALSE(sink) << c.message;
        EXPECT_EQ(sink.error().message, c.message);
    }
}

TEST(MqttSinkPeer, DeliversInOrderAndFlushesAtShutdown) {
    Broker broker;
    if (!broker.up()) GTEST_SKIP() << "mosquitto is not installed";
    Inbox inbox;
    auto sub = subscriber(broker.url(), "plant/out", inbox);
    // Capturing must begin before open(), which writes the expected line itself.
    core::test_support::LogCapture log("kelm_loom::adapters::mqtt");
    bus::MqttConfig config;
    config.url = broker.url();
    config.sink_topic = "plant/out";
    auto sink = MqttSink::open(config, "abcdef01", fast_link());
    ASSERT_TRUE(sink) << sink.error().message;
    EXPECT_EQ(log.lines().front(), "info: MQTT sink ready → plant/out (connects in background)");
    EXPECT_EQ((*sink)->sink_topic(), "plant/out");

    // 300 stays below the queue capacity of 1024, so no publish is refused even if the link is not
    // up yet.
    for (int i = 0; i < 300; ++i) ASSERT_TRUE((*sink)->try_publish("plant/out", std::to_string(i)));
    auto flushed = (*sink)->flush_and_shutdown();
    ASSERT_EQ(flushed.wait_for(10s), std::future_status::ready);
    // The counters stay readable after the stop, because the sink still holds its client.
    EXPECT_EQ((*sink)->client().confirmed(), 300U);
    EXPECT_EQ((*sink)->client().pending(), 0U);
    ASSERT_TRUE(inbox.wait_for_count(300, 5s));
    for (int i = 0; i < 300; ++i) EXPECT_EQ(inbox.messages[static_cast<std::size_t>(i)].second, std::to_string(i));
    // Stopped: the queue refuses.
    EXPECT_EQ((*sink)->try_publish("plant/out", "late").error().message, "request queue is closed");
}

TEST(MqttSinkPeer, ResumesAfterBrokerRestartAndRefusesWhenFull) {
    Broker broker;
    if (!broker.up()) GTEST_SKIP() << "mosquitto is not installed";
    bus::MqttConfig config;
    config.url = broker.url();
    config.sink_topic = "line/out";
    auto sink = MqttSink::open(config, "abcdef02", fast_link());
    ASSERT_TRUE(sink);
    ASSERT_TRUE(wait_until([&] { return (*sink)->status()->connected.load(); }, 5s));

    broker.halt();
    // Filling the queue before the link is seen as down would let some requests leave it, and the
    // refusal after exactly 1024 would no longer be certain.
    ASSERT_TRUE(wait_until([&] { return !(*sink)->status()->connected; }, 5s));
    // While the broker is away the queue holds up to 1024 requests.
    for (std::size_t i = 0; i < kSinkQueueCapacity; ++i)
        ASSERT_TRUE((*sink)->try_publish("line/out", std::to_string(i))) << i;
    EXPECT_EQ((*sink)->try_publish("line/out", "one too many").error().message, "request queue is full");

    broker.resume();
    Inbox inbox;
    // The sink may reconnect and send its backlog before this subscription is in place. The test
    // therefore checks the backlog through the confirmed count, and expects only the later "after"
    // to arrive here.
    auto sub = subscriber(broker.url(), "line/out", inbox);
    ASSERT_TRUE(wait_until([&] { return (*sink)->client().pending() == 0; }, 10s));
    // The refused "one too many" is not part of the count: 1024 accepted, 1024 confirmed.
    EXPECT_EQ((*sink)->client().confirmed(), kSinkQueueCapacity);
    ASSERT_TRUE((*sink)->try_publish("line/out", "after"));
    ASSERT_TRUE(wait_until(
        [&] {
            // Messages arrive on another thread, so the inbox is read under its mutex.
            std::lock_guard lock(inbox.mutex);
            return !inbox.messages.empty() && inbox.messages.back().second == "after";
        },
        5s));
    (*sink)->shutdown();
}

// The status view's entry against the broker: published counts what the
// broker confirmed; while it is away, what is queued is backlog.
TEST(MqttSinkPeer, StatusCountsWhatTheBrokerConfirmed) {
    Broker broker;
    if (!broker.up()) GTEST_SKIP() << "mosquitto is not installed";
    bus::MqttConfig config;
    config.url = broker.url();
    config.sink_topic = "plant/out";
    bus::MqttClientSetup link;
    link.backoff_first = 50ms;
    auto opened = MqttSink::open(config, "abcdef03", link);
    ASSERT_TRUE(opened) << opened.error().message;
    auto sink = *opened;
    const MqttOutletSink running(sink);
    ASSERT_TRUE(wait_until([&] { return sink->status()->connected.load(); }, 5s));

    for (int i = 0; i < 3; ++i) ASSERT_TRUE(sink->try_publish("plant/out", std::to_string(i)));
    // Set by hand because try_publish() does not touch this counter; MqttOutletSink::deliver()
    // raises it when a publish is refused, and this test bypasses deliver().
    sink->dropped = 2;
    ASSERT_TRUE(wait_until([&] { return sink->client().pending() == 0; }, 5s));
    auto h = running.status().value();
    EXPECT_EQ(h.name, "mqtt");
    EXPECT_EQ(h.published, 3u);
    EXPECT_EQ(h.dropped, 2u);
    EXPECT_TRUE(h.connected);
    EXPECT_EQ(h.last_error, std::nullopt);
    EXPECT_EQ(h.backlog, 0u);

    broker.halt();
    ASSERT_TRUE(wait_until([&] { return !sink->status()->connected.load(); }, 5s));
    // Accepted although the broker is away: the queue takes it, so published stays at 3 while the
    // backlog rises to 1.
    ASSERT_TRUE(sink->try_publish("plant/out", "held"));
    h = running.status().value();
    EXPECT_EQ(h.published, 3u);
    EXPECT_FALSE(h.connected);
    EXPECT_TRUE(h.last_error.has_value());
    EXPECT_EQ(h.backlog, 1u);
    // flush_and_shutdown() would keep polling for up to 30 s here, as the held message cannot be
    // confirmed while the broker is halted.
    sink->shutdown();
}

}  // namespace
}  // namespace kelm::sinks::mqtt
