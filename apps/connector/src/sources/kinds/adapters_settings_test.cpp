#include "sources/kinds/adapters_settings.hpp"

#include <filesystem>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "core/core_test_support.hpp"

#include "sources/sources_test_support.hpp"

namespace kelm::sources::kinds {
namespace {

using namespace sources::settings_testing;

TEST(AdaptersConfig, AbsentOrNullSubSectionsAreNotConfigured) {
    const WrittenCase cases[] = {
        {"{}", "{}"},
        {"~", "{}"},
        {"{modbus: ~, opcua: ~, http: ~, focas: ~, mtconnect: ~, ethernetip: ~, pi: ~}", "{}"},
        {"{mtconnect: ~, focas: {}}", R"({"focas":{"enabled":false,"mode":"auto","devices":[]}})"},
        // A FOCAS sub-section without `enabled` is present and disabled.
        {"{focas: {devices: [{id: m1, host: h}]}}",
         R"({"focas":{"enabled":false,"mode":"auto","devices":[{"id":"m1","host":"h","port":8193,)"
         R"("timeout_ms":5000,"max_axes":8,"macros":[],"simulator":false}]}})"},
        // A tagged null is a present sub-section with its defaults.
        {"{mtconnect: !on }", R"({"mtconnect":{"enabled":false,"devices":[]}})"},
        // Written in declared order whatever the file order.
        {"{pi: {interval_ms: 1}, modbus: {enabled: false}}",
         R"({"modbus":{"enabled":false,"devices":[]},"pi":{"enabled":false,"base_url":"",)"
         R"("auth":{"mode":"basic","username":"","password":""},"points":[],"interval_ms":1}})"},
        {"{unknown: [1, 2], Focas: {enabled: 5}}", "{}"},
    };
    expect_written<AdaptersConfig>(cases);
}

TEST(AdaptersConfig, SubSectionErrorsCarryTheirPath) {
    const ErrorCase cases[] = {
        {"{http: {sources: [{id: s1, url: u}]}}", "http: missing field `enabled`"},
        {"{modbus: {devices: []}}", "modbus: missing field `enabled`"},
        {"{ethernetip: {devices: []}}", "ethernetip: missing field `enabled`"},
        {"{opcua: {endpoints: []}}", "opcua: missing field `enabled`"},
        // A tagged null for a sub-section whose `enabled` has no default.
        {"{http: !on }", "http: missing field `enabled`"},
        {"{focas: []}", "focas: invalid type: sequence, expected struct FocasConfig"},
        {"{mtconnect: true}", "mtconnect: invalid type: boolean `true`, expected struct MtConnectConfig"},
        {"{focas: {}, focas: {}}", "duplicate field `focas`"},
        {"{focas: {devices: [{id: a}, {id: b, port: 70000}]}}",
         "focas.devices[1].port: invalid value: integer `70000`, expected u16"},
        {"[]", "invalid type: sequence, expected struct AdaptersConfig"},
        {"adapters", "invalid type: string \"adapters\", expected struct AdaptersConfig"},
    };
    expect_errors<AdaptersConfig>(cases);
}

TEST(AdaptersConfig, ErrorsCarryThePosition) {
    auto r = read_yaml<AdaptersConfig>("focas:\n  devices:\n    - id: m1\n      port: '8193'\n");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().with_path(),
              "focas.devices[0].port: invalid type: string \"8193\", expected u16 at line 4 column 13");
}

// The fragment of the shared example configuration that sets every key of
// the section once.
struct FragmentSections {
    AdaptersConfig adapters;
};

}  // namespace
}  // namespace kelm::sources::kinds

namespace kelm::core {
template <>
struct RecordInfo<sources::kinds::FragmentSections> {
    using R = sources::kinds::FragmentSections;
    static constexpr std::string_view name = "AppConfig";
    static constexpr auto null_policy = NullPolicy::config;
    static inline const auto fields = FieldList{field("adapters", &R::adapters)};
};
}  // namespace kelm::core

namespace kelm::sources::kinds {
namespace {

TEST(AdaptersConfig, ExampleFragmentReadsEveryKey) {
    const auto s = yaml_value<FragmentSections>(core::test_support::full_config_text());
    const auto& a = s.adapters;

    ASSERT_TRUE(a.modbus && a.modbus->devices.size() == 1);
    const auto& press = a.modbus->devices[0];
    EXPECT_EQ(press.transport, "rtu");
    EXPECT_EQ(press.baud_rate, 19200u);
    EXPECT_EQ(press.unit_id, 7);
    ASSERT_EQ(press.registers.size(), 3u);
    EXPECT_DOUBLE_EQ(press.registers[0].scale, 0.1);
    EXPECT_EQ(press.registers[1].bit, 3);
    EXPECT_EQ(press.registers[2].length, 8);

    ASSERT_TRUE(a.opcua && a.opcua->endpoints.size() == 1);
    const auto& ua = a.opcua->endpoints[0];
    EXPECT_EQ(ua.mode, sources::opcua::OpcuaReadMode::subscribe);
    ASSERT_EQ(ua.nodes.size(), 1u);
    EXPECT_EQ(ua.nodes[0].deadband, (sources::opcua::OpcuaDeadband{sources::opcua::OpcuaDeadbandKind::percent, 2.5}));
    EXPECT_EQ(ua.publishing_interval_ms, 1000u);

    ASSERT_TRUE(a.http && a.http->sources.size() == 1);
    EXPECT_EQ(a.http->sources[0].schedule, "*/5 * * * *");
    EXPECT_EQ(a.http->sources[0].body, R"({"unit":"kg"})");

    ASSERT_TRUE(a.focas.has_value());
    EXPECT_EQ(a.focas->mode, sources::focas::FocasMode::native);
    EXPECT_EQ(a.focas->lib_path, "/opt/fanuc/libfwlib32.so");
    ASSERT_EQ(a.focas->devices.size(), 1u);
    EXPECT_EQ(a.focas->devices[0].macros, (std::vector<std::uint32_t>{500, 501}));

    ASSERT_TRUE(a.mtconnect && a.mtconnect->devices.size() == 1);
    EXPECT_EQ(a.mtconnect->devices[0].device_name, "Mill-1");

    ASSERT_TRUE(a.ethernetip && a.ethernetip->devices.size() == 1);
    EXPECT_EQ(a.ethernetip->devices[0].timeout_ms, 4500u);
    ASSERT_EQ(a.ethernetip->devices[0].tags.size(), 1u);
    EXPECT_EQ(a.ethernetip->devices[0].tags[0].type, "dint");

    ASSERT_TRUE(a.pi.has_value());
    EXPECT_FALSE(a.pi->enabled);
    ASSERT_TRUE(std::holds_alternative<sources::pi::PiAuthEntra>(a.pi->auth));
    EXPECT_EQ(std::get<sources::pi::PiAuthEntra>(a.pi->auth).scope, "api://pi/.default");
    ASSERT_EQ(a.pi->points.size(), 1u);
    EXPECT_EQ(a.pi->points[0].path, "\\\\pi-server\\flow1");
}

}  // namespace
}  // namespace kelm::sources::kinds
