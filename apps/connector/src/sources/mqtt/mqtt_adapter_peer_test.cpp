// Against a real Mosquitto broker (scripts/peers/mosquitto.sh).
#include "sources/mqtt/mqtt_adapter.hpp"

#include <gtest/gtest.h>

#include "bus/mqtt/mqtt_peer_test_support.hpp"
#include "core/log_capture_test_support.hpp"

namespace kelm::sources::mqtt {
namespace {

using namespace std::chrono_literals;
using bus::testing::Broker;
using bus::testing::wait_until;

// A clock the test moves by hand.
struct FakeClock {
    std::shared_ptr<std::atomic<std::int64_t>> seconds = std::make_shared<std::atomic<std::int64_t>>(0);
    std::function<SteadyTime()> fn() const {
        return [s = seconds] { return SteadyTime{} + std::chrono::hours(1000) + std::chrono::seconds(s->load()); };
    }
};

bus::MqttSubscription sub(std::string id, std::string topic, bus::IngestMode mode = bus::IngestMode::stream) {
    bus::MqttSubscription s;
    s.id = std::move(id);
    s.topic = std::move(topic);
    s.mode = mode;
    return s;
}

std::shared_ptr<bus::MqttClient> publisher(const std::string& url) {
    bus::MqttConfig config;
    config.url = url;
    bus::MqttClientSetup s;
    s.options = *bus::mqtt_client_options(config, "test-pub", "00000002");
    s.label = "pub";
    s.backoff_first = 50ms;
    s.backoff_cap = 200ms;
    auto client = bus::MqttClient::start(std::move(s));
    EXPECT_TRUE(wait_until([&] { return client->status()->connected.load(); }, 15s));
    return client;
}

// Probes on `topic`, which the adapter's filters take, from `pub` until the
// adapter's subscription is in place. Their records are polled away; the
// count of probes that came out of the polls, or none.
std::optional<std::size_t> await_probes(MqttAdapter& adapter, bus::MqttClient& pub, const std::string& topic) {
    std::vector<nlohmann::json> polled;
    const auto sent = bus::testing::await_probes(
        [&](const std::string& probe) { return pub.try_publish(topic, probe).has_value(); },
        [&](std::string_view probe) {
            auto records = adapter.poll();
            for (auto& r : *records)
                if (r.metadata.contains("topic") && r.metadata.at("topic") == nlohmann::json(topic))
                    polled.push_back(std::move(r.metadata.at("value")));
            return std::find(polled.begin(), polled.end(), nlohmann::json(std::string(probe))) != polled.end();
        });
    if (!sent) return std::nullopt;
    return polled.size();
}

Records poll_until(MqttAdapter& adapter, std::size_t n) {
    Records out;
    wait_until(
        [&] {
            auto r = adapter.poll();
            for (auto& rec : *r) out.push_back(std::move(rec));
            return out.size() >= n;
        },
        15s);
    return out;
}

TEST(MqttAdapterStart, BadBrokerAddressFailsTheStart) {
    bus::MqttConfig config;
    config.url = "mqtt://host:70000";
    MqttAdapter adapter("mqtt-main", config, {sub("a", "a")});
    const auto started = adapter.start();
    ASSERT_FALSE(started);
    EXPECT_EQ(started.error().message, "invalid port in 'mqtt://host:70000': number too large to fit in target type");
}

// One start line, after the client options passed; start never waits for
// a broker, so none is needed here.
TEST(MqttAdapterStart, WritesOneStartLine) {
    struct Case {
        std::vector<bus::MqttSubscription> subscriptions;
        std::string url;
        std::vector<std::string> lines;
    };
    const Case cases[] = {
        {{}, "mqtt://127.0.0.1:1", {"info: MQTT adapter 'm' starting with no subscriptions"}},
        {{sub("a", "a")},
         "mqtt://127.0.0.1:1",
         {"info: MQTT adapter 'm' started: 1 subscription(s) (connects in background)"}},
        {{}, "mqtt://host:70000", {}},  // refused start
    };
    for (const auto& c : cases) {
        core::test_support::LogCapture log("kelm_loom::adapters::mqtt");
        bus::MqttConfig config;
        config.url = c.url;
        MqttAdapter adapter("m", config, c.subscriptions);
        (void)adapter.start();
        std::vector<std::string> started;
        for (const auto& line : log.lines())
            if (line.find("start") != std::string::npos) started.push_back(line);
        EXPECT_EQ(started, c.lines) << c.url << " with " << c.subscriptions.size() << " subscription(s)";
    }
}

TEST(MqttAdapterPeer, MessagesBecomeRecordsAcrossABrokerRestart) {
    Broker broker;
    if (!broker.up()) GTEST_SKIP() << "mosquitto is not installed";
    core::test_support::LogCapture log("kelm_loom::adapters::mqtt");
    FakeClock clock;
    bus::MqttConfig config;
    config.url = broker.url();
    MqttAdapter adapter("mqtt-main", config, {sub("m1", "plant/m1"), sub("w", "plant/+/temp")}, clock.fn());
    adapter.set_backoff(50ms, 200ms);
    ASSERT_TRUE(adapter.start());
    ASSERT_TRUE(wait_until([&] { return adapter.descriptor().connected; }, 15s));

    auto pub = publisher(broker.url());
    // One subscribe request carries both filters: a probe on one shows both.
    const auto probes = await_probes(adapter, *pub, "plant/m1");
    ASSERT_TRUE(probes);
    ASSERT_TRUE(pub->try_publish("plant/m1", "1"));
    ASSERT_TRUE(pub->try_publish("plant/a/temp", "2"));
    auto records = poll_until(adapter, 2);
    ASSERT_EQ(records.size(), 2U);
    EXPECT_EQ(records[0].machine.id, "m1");
    EXPECT_EQ(records[1].machine.id, "w:plant/a/temp");

    broker.halt();
    ASSERT_TRUE(wait_until([&] { return !adapter.descriptor().connected; }, 15s));
    EXPECT_TRUE(adapter.descriptor().last_error.has_value());
    EXPECT_EQ(adapter.device_descriptors()[0].last_error, adapter.descriptor().last_error);
    broker.resume();
    // Subscribed again on the new connection.
    ASSERT_TRUE(wait_until([&] { return adapter.descriptor().connected; }, 15s));
    ASSERT_TRUE(wait_until([&] { return pub->status()->connected.load(); }, 15s));
    const auto probes_again = await_probes(adapter, *pub, "plant/m1");
    ASSERT_TRUE(probes_again);
    ASSERT_TRUE(pub->try_publish("plant/m1", "3"));
    records = poll_until(adapter, 1);
    ASSERT_EQ(records.size(), 1U);
    EXPECT_EQ(records[0].metadata.at("value"), "3");
    // The probes' records were polled too.
    EXPECT_EQ(adapter.descriptor().data_points, 3U + *probes + *probes_again);

    // A minute of silence on the injected clock: one offline record per
    // slot that got nothing since, the wildcard filter's own slot included.
    clock.seconds->store(60);
    records = adapter.poll().value();
    ASSERT_EQ(records.size(), 3U);
    EXPECT_EQ(records[0].metadata.at("error"), "No recent data");
    EXPECT_EQ(records[0].status.state, core::RunState::offline);
    EXPECT_EQ(records[1].machine.id, "w");
    EXPECT_EQ(records[1].metadata.at("error"), "No data received yet");

    ASSERT_TRUE(adapter.stop());
    EXPECT_FALSE(adapter.descriptor().connected);
    ASSERT_TRUE(adapter.stop());
    std::size_t started = 0, stopped = 0, recovered = 0;
    for (const auto& line : log.lines()) {
        if (line == "info: MQTT adapter 'mqtt-main' started: 2 subscription(s) (connects in background)") ++started;
        if (line == "info: MQTT adapter 'mqtt-main' stopped") ++stopped;
        if (line == "info: MQTT 'mqtt-main': connected") ++recovered;
    }
    EXPECT_EQ(started, 1U);
    EXPECT_EQ(stopped, 2U);
    EXPECT_EQ(recovered, 1U);
}

TEST(MqttAdapterPeer, RestartKeepsMessagesStoredBeforeTheStop) {
    Broker broker;
    if (!broker.up()) GTEST_SKIP() << "mosquitto is not installed";
    bus::MqttConfig config;
    config.url = broker.url();
    // The probes have a subscription of their own, so that m1 holds only
    // what the test sends and its device turns fresh only once that is stored.
    MqttAdapter adapter("mqtt-main", config, {sub("m1", "m/1"), sub("probe", "m/probe")});
    adapter.set_backoff(50ms, 200ms);
    ASSERT_TRUE(adapter.start());
    ASSERT_TRUE(wait_until([&] { return adapter.descriptor().connected; }, 15s));
    auto pub = publisher(broker.url());
    ASSERT_TRUE(await_probes(adapter, *pub, "m/probe"));
    ASSERT_FALSE(adapter.device_descriptors()[0].connected);
    ASSERT_TRUE(pub->try_publish("m/1", "kept"));
    ASSERT_TRUE(wait_until([&] { return adapter.device_descriptors()[0].connected; }, 10s));
    ASSERT_TRUE(adapter.stop());
    ASSERT_TRUE(adapter.start());
    // Messages stored before the stop come out of the next poll.
    const auto records = adapter.poll().value();
    ASSERT_EQ(records.size(), 1U);
    EXPECT_EQ(records[0].metadata.at("value"), "kept");
    ASSERT_TRUE(wait_until([&] { return adapter.descriptor().connected; }, 15s));
    ASSERT_TRUE(adapter.stop());
}

}  // namespace
}  // namespace kelm::sources::mqtt
