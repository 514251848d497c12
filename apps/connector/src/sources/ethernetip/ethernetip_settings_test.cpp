/*
 * Pins how the adapter section reads from config text, what it becomes when written as JSON, and
 * the exact wording of its errors. The section tests feed tables of cases to shared helpers, one
 * pairing text with the JSON expected back, the other pairing it with a message. The last test
 * reads and writes a single device as JSON text, without the section around it.
 */
#include "sources/ethernetip/ethernetip_settings.hpp"

#include <gtest/gtest.h>

#include "sources/sources_test_support.hpp"

namespace kelm::sources::ethernetip {
namespace {

using namespace sources::settings_testing;

TEST(EthernetIpAdapterConfig, ReadsWithDefaults) {
    // The second case gives only the required device fields, so the defaults show up in the
    // output, while the unset `name` and `timeout_ms` do not.
    const WrittenCase cases[] = {
        {"{enabled: false, devices: []}", R"({"enabled":false,"devices":[]})"},
        {"{enabled: true, devices: [{id: p1, host: 10.0.0.9}]}",
         R"({"enabled":true,"devices":[{"id":"p1","host":"10.0.0.9","port":44818,"interval_ms":1000,"tags":[]}]})"},
        // Repeated aliases read; the adapter refuses them when it is built.
        {"{enabled: true, devices: [{id: p1, name: Line, host: h, port: 0, interval_ms: 5, timeout_ms: 0,"
         " tags: [{name: 'Program:Main.Speed', alias: s}, {name: B, alias: s, type: real, mapping: position,"
         " axis_name: Z}]}]}",
         R"({"enabled":true,"devices":[{"id":"p1","name":"Line","host":"h","port":0,"interval_ms":5,"timeout_ms":0,)"
         R"("tags":[{"name":"Program:Main.Speed","alias":"s","type":"i32"},{"name":"B","alias":"s","type":"real",)"
         R"("mapping":"position","axis_name":"Z"}]}]})"},
    };
    expect_written<EthernetIpAdapterConfig>(cases);
}

TEST(EthernetIpAdapterConfig, Errors) {
    // The prefix before the colon is the path to the value, and a missing field is reported at the
    // record that lacks it. For `{}` both `id` and `host` are absent, and the first in declared
    // order is named.
    const ErrorCase cases[] = {
        {"{devices: []}", "missing field `enabled`"},
        {"{enabled: true, devices: [{id: p1}]}", "devices[0]: missing field `host`"},
        {"{enabled: true, devices: [[p1]]}", "devices[0]: invalid length 2, expected struct EthernetIpDevice with 7 elements"},
        {"{enabled: true, devices: [{id: p1, host: h, tags: [[T]]}]}",
         "devices[0].tags[0]: invalid length 1, expected struct EthernetIpTag with 5 elements"},
        {"{enabled: true, devices: [{host: h}]}", "devices[0]: missing field `id`"},
        {"{enabled: true, devices: [{}]}", "devices[0]: missing field `id`"},
        {"{enabled: true, devices: [{id: p1, host: h, tags: [{alias: a}]}]}",
         "devices[0].tags[0]: missing field `name`"},
        {"{enabled: true, devices: [{id: p1, host: h, tags: [{name: n}]}]}",
         "devices[0].tags[0]: missing field `alias`"},
        {"{enabled: true, devices: [{id: p1, host: h, port: 44818.0}]}",
         "devices[0].port: invalid type: floating point `44818.0`, expected u16"},
        {"{enabled: true, devices: [{id: p1, host: h, tags: [{name: n, alias: a, type: 3}]}]}",
         "devices[0].tags[0].type: invalid type: integer `3`, expected a string"},
    };
    expect_errors<EthernetIpAdapterConfig>(cases);
}

TEST(EthernetIpDevice, JsonTwin) {
    auto d = core::read_json_text<EthernetIpDevice>(R"({"id":"p1","host":"h","tags":[{"name":"A","alias":"a"}]})");
    ASSERT_TRUE(d) << d.error().message;
    EXPECT_EQ(
        core::write_json_text(*d),
        R"({"id":"p1","host":"h","port":44818,"interval_ms":1000,"tags":[{"name":"A","alias":"a","type":"i32"}]})");
    // The text is 11 characters long, so column 11 is its closing brace: the lack of `host` is
    // known only once the object ends.
    auto bad = core::read_json_text<EthernetIpDevice>(R"({"id":"p1"})");
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().message, "missing field `host` at line 1 column 11");
}

}  // namespace
}  // namespace kelm::sources::ethernetip
