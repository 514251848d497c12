/*
 * Checks which adapters a configuration yields, in what order and under which names, by building
 * configurations in memory and reading the resulting list. No test needs a server: the adapters
 * are asked for names, schedules and descriptors, and the one real adapter that is started fails
 * on its empty address first. The descriptor keys take the form `source:id`, for the adapter
 * itself as well as for its devices.
 */
#include "startup/build_adapters.hpp"

#include <gtest/gtest.h>

#include "sources/unbuilt_adapter.hpp"

namespace kelm::startup {
namespace {

std::vector<std::string> names(const AdapterList& list) {
    std::vector<std::string> out;
    for (const auto& a : list) out.push_back(a->name());
    return out;
}

// A query without a schedule is passed as `std::nullopt` and lands in the `clickhouse-main` group.
postgres::ClickHouseQuery query(std::string id, std::optional<std::string> schedule) {
    postgres::ClickHouseQuery q;
    q.id = std::move(id);
    q.schedule = std::move(schedule);
    return q;
}

TEST(BuildAdapters, NoSourceSectionGivesAnEmptyList) {
    EXPECT_TRUE(build_adapters(config::AppConfig{}).empty());
}

// The sections are filled in an order other than the expected one, so the result shows the
// builder's order.
TEST(BuildAdapters, EnabledKindsInTheirFixedOrderDisabledOrEmptyOnesLeftOut) {
    config::AppConfig cfg;
    cfg.adapters.modbus.emplace().enabled = false;  // disabled: no adapter
    // With a device present, only the disabled flag can be the reason that Modbus is missing from
    // the list.
    cfg.adapters.modbus->devices.emplace_back().id = "press";
    cfg.adapters.mtconnect.emplace().enabled = true;
    cfg.adapters.opcua.emplace().enabled = true;
    cfg.adapters.ethernetip.emplace().enabled = true;
    cfg.adapters.focas.emplace().enabled = true;
    cfg.adapters.http.emplace().enabled = true;
    cfg.nats.emplace().enabled = true;
    cfg.mqtt.emplace().enabled = true;        // no subscription: no adapter
    cfg.clickhouse.emplace().enabled = true;  // no query: no adapter
    EXPECT_EQ(names(build_adapters(cfg)), (std::vector<std::string>{"ethernetip-main", "opcua-main", "http-main",
                                                                    "focas-main", "mtconnect-main", "nats-main"}));

    // One entry each is all that was missing: the six adapters from before keep places 0 to 5, and
    // MQTT and ClickHouse follow at 6 and 7.
    cfg.mqtt->sources.emplace_back().id = "m";
    cfg.clickhouse->sources.push_back(query("q", std::nullopt));
    auto list = names(build_adapters(cfg));
    ASSERT_EQ(list.size(), 8u);
    EXPECT_EQ(list[6], "mqtt-main");
    EXPECT_EQ(list[7], "clickhouse-main");
}

TEST(BuildAdapters, MqttSubscriptionsGetTheBuiltAdapter) {
    config::AppConfig cfg;
    cfg.mqtt.emplace().enabled = true;
    cfg.mqtt->sources.emplace_back().id = "m";
    auto list = build_adapters(cfg);
    ASSERT_EQ(list.size(), 1u);
    // Not the stand-in: its start reads the broker address.
    const auto started = list[0]->start();
    ASSERT_FALSE(started);
    EXPECT_EQ(started.error().message, "empty broker host in ''");
    EXPECT_EQ(list[0]->descriptor().source, "mqtt");
}

// The number in a name is the group's position among the groups, with the unscheduled one counted.
// Here a1 and a2 form group 0, n is group 1 and is called `clickhouse-main`, and b is group 2,
// although it is the fourth query.
TEST(BuildAdapters, ClickHouseGroupsBySchedulePositionNamesTheScheduledOnes) {
    config::AppConfig cfg;
    cfg.clickhouse.emplace().enabled = true;
    cfg.clickhouse->sources = {query("a1", "0 * * * *"), query("n", std::nullopt), query("a2", "0 * * * *"),
                               query("b", "5 * * * *")};
    auto list = build_adapters(cfg);
    EXPECT_EQ(names(list), (std::vector<std::string>{"clickhouse-sched-0", "clickhouse-main", "clickhouse-sched-2"}));
    EXPECT_EQ(list[0]->schedule(), "0 * * * *");
    EXPECT_EQ(list[1]->schedule(), std::nullopt);
    // a2 joins the group that a1 opened, even though n stands between them, and keeps its place
    // after a1.
    ASSERT_EQ(list[0]->device_descriptors().size(), 2u);
    EXPECT_EQ(list[0]->device_descriptors()[1].id, "a2");
}

TEST(BuildAdapters, AKindWithoutItsClientStaysInPlaceAndSaysWhy) {
    // The stand-in a kind gets when its client cannot be built (ClickHouse
    // queries without an HTTP client).
    sources::UnbuiltAdapter stand_in("clickhouse-main", "clickhouse", {"line-1"}, std::nullopt);
    auto& a = stand_in;
    // One text for three places: the start error, the adapter's own status and the status of each
    // device.
    const std::string why = "clickhouse adapter is not available in this build";
    auto started = a.start();
    ASSERT_FALSE(started.has_value());
    EXPECT_EQ(started.error().message, why);
    auto own = a.descriptor();
    EXPECT_EQ(own.key(), "clickhouse:clickhouse-main");
    EXPECT_FALSE(own.connected);
    EXPECT_EQ(own.last_error, why);
    auto devices = a.device_descriptors();
    ASSERT_EQ(devices.size(), 1u);
    EXPECT_EQ(devices[0].key(), "clickhouse:line-1");
    EXPECT_FALSE(devices[0].connected);
    EXPECT_EQ(devices[0].last_error, why);
    // Polling reads nothing and is no error: the reason stays in the status.
    auto polled = a.poll();
    ASSERT_TRUE(polled.has_value());
    EXPECT_TRUE(polled->empty());
}

TEST(BuildAdapters, NatsDevicesGetTheJetStreamSource) {
    config::AppConfig cfg;
    cfg.nats.emplace().enabled = true;
    // Nothing has to listen at this address, because the adapter is built but never started.
    cfg.nats->url = "nats://127.0.0.1:1";
    cfg.nats->devices.emplace_back().id = "line-1";
    auto list = build_adapters(cfg);
    ASSERT_EQ(list.size(), 1u);
    auto& a = *list[0];
    EXPECT_EQ(a.name(), "nats-main");
    EXPECT_EQ(a.descriptor().key(), "nats:nats-main");
    // Before a start the source reports itself as not connected, while its devices are already
    // listed.
    EXPECT_FALSE(a.descriptor().connected);
    auto devices = a.device_descriptors();
    ASSERT_EQ(devices.size(), 1u);
    EXPECT_EQ(devices[0].key(), "nats:line-1");
}

}  // namespace
}  // namespace kelm::startup
