// The MQTT sink's entry of the status view's sink list against a real
// Mosquitto broker (scripts/peers/mosquitto.sh).
#include "startup/bus_sink_health.hpp"

#include <gtest/gtest.h>

#include "bus/mqtt/mqtt_peer_test_support.hpp"

namespace kelm::startup {
namespace {

using namespace std::chrono_literals;
using bus::testing::Broker;
using bus::testing::wait_until;

TEST(BusSinkHealthPeer, MqttCountsWhatTheBrokerConfirmed) {
    Broker broker;
    if (!broker.up()) GTEST_SKIP() << "mosquitto is not installed";
    bus::MqttConfig config;
    config.url = broker.url();
    config.sink_topic = "plant/out";
    bus::MqttClientSetup link;
    link.backoff_first = 50ms;
    auto opened = sinks::mqtt::MqttSink::open(config, "abcdef03", link);
    ASSERT_TRUE(opened) << opened.error().message;
    auto sink = *opened;
    // A successful open does not yet mean a connection, so the test waits for one.
    ASSERT_TRUE(wait_until([&] { return sink->status()->connected.load(); }, 5s));

    for (int i = 0; i < 3; ++i) ASSERT_TRUE(sink->try_publish("plant/out", std::to_string(i)));
    // Set by hand, as no publish here is refused; 2 also differs from the 3 published, so swapped
    // counters would show.
    sink->dropped = 2;
    // Confirmations arrive after try_publish returns. Reading the entry earlier could find fewer
    // than 3 published and a backlog above 0.
    ASSERT_TRUE(wait_until([&] { return sink->client().pending() == 0; }, 5s));
    auto h = mqtt_sink_health(*sink);
    EXPECT_EQ(h.name, "mqtt");
    EXPECT_EQ(h.published, 3u);
    EXPECT_EQ(h.dropped, 2u);
    EXPECT_TRUE(h.connected);
    EXPECT_EQ(h.last_error, std::nullopt);
    EXPECT_EQ(h.backlog, 0u);

    // While the broker is away, what is queued is backlog, not published.
    broker.halt();
    ASSERT_TRUE(wait_until([&] { return !sink->status()->connected.load(); }, 5s));
    ASSERT_TRUE(sink->try_publish("plant/out", "held"));
    // The entry is a copy of the counters at one moment, so it is read again: published stays at 3
    // and the held message makes the backlog 1.
    h = mqtt_sink_health(*sink);
    EXPECT_EQ(h.published, 3u);
    EXPECT_FALSE(h.connected);
    EXPECT_TRUE(h.last_error.has_value());
    EXPECT_EQ(h.backlog, 1u);
    sink->shutdown();
}

}  // namespace
}  // namespace kelm::startup
