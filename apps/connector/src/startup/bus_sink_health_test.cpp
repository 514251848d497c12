// The bus sinks in the status view's sink list: their place and the NATS
// sink's counters.
#include "startup/bus_sink_health.hpp"

#include <gtest/gtest.h>

namespace kelm::startup {
namespace {

using namespace std::chrono_literals;

std::vector<std::string> names_of(const std::vector<api::SinkHealth>& list) {
    std::vector<std::string> out;
    for (const auto& s : list) out.push_back(s.name);
    return out;
}

api::SinkHealth named(std::string name) {
    api::SinkHealth h;
    h.name = std::move(name);
    return h;
}

// Opening succeeds without a server, which gives a sink whose counters can be read while it is not
// connected. EXPECT_TRUE does not end the test, so a failed open returns null and callers must
// assert on the pointer before using it.
std::shared_ptr<sinks::nats::NatsTelemetrySink> unreachable_nats() {
    bus::NatsConfig config;
    config.url = "nats://127.0.0.1:1";
    sinks::nats::NatsSinkTiming timing;
    timing.shutdown_wait = 200ms;
    auto sink = sinks::nats::NatsTelemetrySink::open(config, timing);
    EXPECT_TRUE(sink) << sink.error().message;
    return sink ? *sink : nullptr;
}

TEST(BusSinkHealth, NatsReadsTheStreamCountersAndBothDrops) {
    auto sink = unreachable_nats();
    ASSERT_TRUE(sink);
    sink->dropped = 2;
    // Nothing is published, so the publishing side adds 0 and the sum stays at the 2 set above.
    const auto h = nats_sink_health(*sink);
    EXPECT_EQ(h.name, "nats");
    EXPECT_EQ(h.published, 0u);
    EXPECT_EQ(h.dropped, 2u);
    EXPECT_FALSE(h.connected);
    // The NATS entry leaves the backlog unset, which differs from a backlog of 0.
    EXPECT_EQ(h.backlog, std::nullopt);
}

TEST(BusSinkHealth, BusSinksFollowPushAndPrecedeTheDatabaseSinks) {
    bus::MqttConfig config;
    config.url = "mqtt://127.0.0.1:1";
    config.sink_topic = "plant/out";
    auto mqtt = sinks::mqtt::MqttSink::open(config, "abcdef04");
    ASSERT_TRUE(mqtt);
    auto nats = unreachable_nats();
    ASSERT_TRUE(nats);
    struct Case {
        const char* what;
        std::vector<std::string> before;
        bool with_nats;
        bool with_mqtt;
        std::vector<std::string> after;
    };
    const Case cases[] = {
        {"both", {"push", "clickhouse", "postgres"}, true, true, {"push", "nats", "mqtt", "clickhouse", "postgres"}},
        {"mqtt only", {"push"}, false, true, {"push", "mqtt"}},
        {"no earlier list", {}, true, false, {"nats"}},
        {"no bus sink", {"push", "postgres"}, false, false, {"push", "postgres"}},
    };
    for (const auto& c : cases) {
        api::ConnectorHealthHooks hooks;
        // An empty `before` leaves the hook itself unset, so "no earlier list" covers wrapping a
        // hook that cannot be called.
        if (!c.before.empty())
            hooks.sinks = [before = c.before] {
                std::vector<api::SinkHealth> out;
                for (const auto& name : before) out.push_back(named(name));
                return out;
            };
        // The same two sinks serve all the cases: each hook gets its own shared pointers, and null
        // stands for a sink that is not open.
        add_bus_sink_health(hooks, c.with_nats ? nats : nullptr, c.with_mqtt ? *mqtt : nullptr);
        // Calling an unset std::function throws, hence the check before the call.
        const auto list = hooks.sinks ? hooks.sinks() : std::vector<api::SinkHealth>{};
        EXPECT_EQ(names_of(list), c.after) << c.what;
    }
    (*mqtt)->shutdown();
}

}  // namespace
}  // namespace kelm::startup
