#include "sources/kinds/runtime_adapters.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "sources/kinds/adapters_settings.hpp"
#include "sources/kinds/source_kinds.hpp"
#include "test_support/loopback_http_server.hpp"
#include "test_support/loopback_socket.hpp"

namespace kelm::sources::kinds {
namespace {

TEST(RuntimeAdapters, PolledKindsGetTheirAdapterOthersAreLeftToTheConnector) {
    auto modbus = read_runtime_source_text(R"({"kind":"modbus","id":"press","host":"10.0.0.2"})");
    ASSERT_TRUE(modbus.has_value());
    auto built = build_runtime_adapter(*modbus, true);
    ASSERT_TRUE(built.has_value());
    ASSERT_TRUE(*built);
    EXPECT_EQ((*built)->name(), "rt:modbus:press");
    const auto devices = (*built)->device_descriptors();
    ASSERT_EQ(devices.size(), 1u);
    EXPECT_EQ(devices[0].key(), "modbus:press");

    auto inject = read_runtime_source_text(R"({"kind":"inject","id":"t","payload":1})");
    ASSERT_TRUE(inject.has_value());
    built = build_runtime_adapter(*inject, true);
    ASSERT_TRUE(built.has_value());
    EXPECT_FALSE(*built);
}

// A run-time HTTP source's host is checked when it is added, but its name
// is resolved again for every fetch: the address connected to is checked
// then too, so a name that answers a public address at the check and a
// refused one later (a loopback, the cloud metadata address) is not fetched.
TEST(RuntimeAdapters, AnHttpSourceConnectsOnlyToAddressesItsCheckAccepts) {
    net::testing::LoopbackHttpServer server([](const net::testing::SeenRequest&) {
        return net::testing::CannedReply{200, R"({"qty":1})"};
    });
    auto erp = read_runtime_source_text(fmt::format(R"({{"kind":"http","id":"erp","url":"{}/api"}})", server.url()));
    ASSERT_TRUE(erp.has_value());
    for (const bool allow_private : {true, false}) {
        SCOPED_TRACE(allow_private);
        auto built = build_runtime_adapter(*erp, allow_private);
        ASSERT_TRUE(built.has_value() && *built);
        auto polled = (*built)->poll();
        ASSERT_TRUE(polled.has_value()) << polled.error().message;
        EXPECT_TRUE(polled->empty() || polled->front().quality == core::DataQuality::bad);
        EXPECT_TRUE(server.requests().empty()) << "a loopback address is never fetched";
    }
}

// The same for the device kinds: a name is looked up at every connect.
TEST(RuntimeAdapters, DeviceSourcesConnectOnlyToAddressesTheirCheckAccepts) {
    const test_support::LoopbackSocket listener;
    ASSERT_NE(listener.port(), 0);
    const std::string sources[] = {
        fmt::format(R"({{"kind":"modbus","id":"press","host":"127.0.0.1","port":{},"registers":[)"
                    R"({{"name":"t","address":0}}]}})",
                    listener.port()),
        fmt::format(
            R"({{"kind":"ethernetip","id":"plc","host":"127.0.0.1","port":{},"tags":[{{"name":"t","alias":"t"}}]}})",
            listener.port()),
    };
    for (const auto& text : sources) {
        SCOPED_TRACE(text);
        auto source = read_runtime_source_text(text);
        ASSERT_TRUE(source.has_value()) << source.error().message;
        auto built = build_runtime_adapter(*source, true);
        ASSERT_TRUE(built.has_value() && *built);
        (void)(*built)->poll();
        EXPECT_EQ(listener.accept_within(std::chrono::milliseconds(0)), -1)
            << "a loopback address is never connected to";
        EXPECT_NE((*built)->device_descriptors().at(0).last_error.value_or("").find("may not reach"), std::string::npos)
            << (*built)->device_descriptors().at(0).last_error.value_or("");
    }
}

TEST(RuntimeAdapters, ConfiguredModbusSectionGetsTheRealAdapter) {
    AdaptersConfig adapters;
    adapters.modbus.emplace().enabled = true;
    adapters.modbus->devices.emplace_back().id = "press";
    const auto& row = source_kinds().front();
    ASSERT_EQ(row.name, "modbus");
    auto adapter = build_source_adapter(row, adapters);
    EXPECT_EQ(adapter->name(), "modbus-main");
    // The real adapter starts without connecting; the stand-in would refuse.
    EXPECT_TRUE(adapter->start().has_value());
    EXPECT_EQ(adapter->descriptor().key(), "modbus:modbus-main");
}

}  // namespace
}  // namespace kelm::sources::kinds
