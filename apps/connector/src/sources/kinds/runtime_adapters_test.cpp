#include "sources/kinds/runtime_adapters.hpp"

#include <gtest/gtest.h>

#include "sources/kinds/adapters_settings.hpp"
#include "sources/kinds/source_kinds.hpp"

namespace kelm::sources::kinds {
namespace {

TEST(RuntimeAdapters, PolledKindsGetTheirAdapterOthersAreLeftToTheConnector) {
    auto modbus = read_runtime_source_text(R"({"kind":"modbus","id":"press","host":"10.0.0.2"})");
    ASSERT_TRUE(modbus.has_value());
    auto built = build_runtime_adapter(*modbus);
    ASSERT_TRUE(built.has_value());
    ASSERT_TRUE(*built);
    EXPECT_EQ((*built)->name(), "rt:modbus:press");
    const auto devices = (*built)->device_descriptors();
    ASSERT_EQ(devices.size(), 1u);
    EXPECT_EQ(devices[0].key(), "modbus:press");

    auto inject = read_runtime_source_text(R"({"kind":"inject","id":"t","payload":1})");
    ASSERT_TRUE(inject.has_value());
    built = build_runtime_adapter(*inject);
    ASSERT_TRUE(built.has_value());
    EXPECT_FALSE(*built);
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
