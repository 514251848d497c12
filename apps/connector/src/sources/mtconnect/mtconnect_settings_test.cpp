/*
 * Reads short YAML texts as an MTConnect section and compares either the JSON written back or the
 * error text. The first test fixes the defaults and which members are left out of the output, the
 * second the wording and path of each failure. Both are plain tables, so a new case is one more
 * row.
 */
#include "sources/mtconnect/mtconnect_settings.hpp"

#include <gtest/gtest.h>

#include "sources/sources_test_support.hpp"

namespace kelm::sources::mtconnect {
namespace {

using namespace sources::settings_testing;

TEST(MtConnectConfig, ReadsDevicesWithDefaults) {
    // A null reads like a left-out key: `devices: ~` gives the empty list and `device_name: ~` is
    // not written back. The default timeout is written out as 5000.
    const WrittenCase cases[] = {
        {"{}", R"({"enabled":false,"devices":[]})"},
        {"{devices: ~}", R"({"enabled":false,"devices":[]})"},
        {"{enabled: true, devices: [{id: m1, agent_url: 'http://agent:5000/'}]}",
         R"({"enabled":true,"devices":[{"id":"m1","agent_url":"http://agent:5000/","timeout_ms":5000}]})"},
        {"{devices: [{id: m1, name: Mill, agent_url: x, device_name: ~, timeout_ms: 1}]}",
         R"({"enabled":false,"devices":[{"id":"m1","name":"Mill","agent_url":"x","timeout_ms":1}]})"},
        // Another scheme reads; the adapter refuses it when it builds requests.
        {"{devices: [{id: m1, agent_url: 'ftp://agent', device_name: 'Mill 1'}]}",
         R"({"enabled":false,"devices":[{"id":"m1","agent_url":"ftp://agent","device_name":"Mill 1",)"
         R"("timeout_ms":5000}]})"},
    };
    expect_written<MtConnectConfig>(cases);
}

TEST(MtConnectConfig, Errors) {
    // The path before the colon leads to the record for a missing or duplicate key, and to the
    // field itself for a bad value.
    const ErrorCase cases[] = {
        {"{devices: [{id: m1}]}", "devices[0]: missing field `agent_url`"},
        // The first missing key in declared order is named.
        {"{devices: [{name: n}]}", "devices[0]: missing field `id`"},
        {"{devices: [{id: m1, agent_url: u, timeout_ms: -5}]}",
         "devices[0].timeout_ms: invalid value: integer `-5`, expected u32"},
        {"{devices: [{id: m1, agent_url: 80}]}", "devices[0].agent_url: invalid type: integer `80`, expected a string"},
        {"{devices: [{id: m1, agent_url: u, agent_url: u}]}", "devices[0]: duplicate field `agent_url`"},
        {"{enabled: false, enabled: false}", "duplicate field `enabled`"},
    };
    expect_errors<MtConnectConfig>(cases);
}

}  // namespace
}  // namespace kelm::sources::mtconnect
