/*
 * Reads YAML snippets into the adapter's records and compares the result with exact JSON or exact
 * error text. Tables of input and expected text go through expect_written and expect_errors, while
 * single records are read with yaml_value and checked member by member. Because whole texts are
 * compared, key order, omitted keys, number formatting and the path in front of an error are all
 * part of what is pinned. Changing a field list or an enum's words in the header therefore shows
 * up here.
 */
#include "sources/opcua/opcua_settings.hpp"

#include <gtest/gtest.h>

#include "sources/sources_test_support.hpp"

namespace kelm::sources::opcua {
namespace {

using namespace sources::settings_testing;

// `enabled` has a default in the struct, yet leaving the key out must fail instead of quietly
// turning the adapter off.
TEST(OpcuaAdapterConfig, EnabledIsRequired) {
    // A missing list and a null list (`~`) must both come back as `[]`. The third case also fixes
    // which endpoint keys are written when only the required ones are given.
    const WrittenCase cases[] = {
        {"{enabled: false}", R"({"enabled":false,"endpoints":[]})"},
        {"{enabled: true, endpoints: ~}", R"({"enabled":true,"endpoints":[]})"},
        // Nodes are checked by validation, not by the reader.
        {"{enabled: true, endpoints: [{id: e1, endpoint: 'opc.tcp://h:4840'}]}",
         R"({"enabled":true,"endpoints":[{"id":"e1","endpoint":"opc.tcp://h:4840","nodes":[],)"
         R"("allow_insecure_credentials":false,"trust_all_server_certs":false,"mode":"poll"}]})"},
    };
    expect_written<OpcuaAdapterConfig>(cases);
    // The path names the list element at fault. For `[{}]` both `id` and `endpoint` are missing,
    // and the error names `id`, which stands first in the field list.
    const ErrorCase errors[] = {
        {"{endpoints: []}", "missing field `enabled`"},
        {"{enabled: true, endpoints: [{endpoint: x}]}", "endpoints[0]: missing field `id`"},
        {"{enabled: true, endpoints: [{id: e1}]}", "endpoints[0]: missing field `endpoint`"},
        {"{enabled: true, endpoints: [{}]}", "endpoints[0]: missing field `id`"},
    };
    expect_errors<OpcuaAdapterConfig>(errors);
}

// Sets all sixteen keys to something other than their defaults, so a key dropped from the field
// list would be noticed.
TEST(OpcuaEndpoint, ReadsEveryKeyAsWritten) {
    const auto e = yaml_value<OpcuaEndpoint>(
        "{id: e1, name: Press, endpoint: 'opc.tcp://h:4840', security: basic-256-sha-256, username: op,"
        " password: pw, nodes: [{node_id: 'ns=2;s=Speed', alias: speed}], security_mode: Sign And Encrypt,"
        " allow_insecure_credentials: true, trust_all_server_certs: true, connect_timeout_ms: 0,"
        " request_timeout_ms: 7, interval_ms: 250, max_nodes_per_read: 50, mode: subscribe,"
        " publishing_interval_ms: 500}");
    // Security words are kept as written; they are normalised where used.
    EXPECT_EQ(e.security, "basic-256-sha-256");
    // Spaces and capitals survive reading, since this member is a plain string and not an enum.
    EXPECT_EQ(e.security_mode, "Sign And Encrypt");
    // Zero must arrive as a set value; a reader that took it for absent would bring in the
    // adapter's default.
    EXPECT_EQ(e.connect_timeout_ms, 0u);
    EXPECT_EQ(e.mode, OpcuaReadMode::subscribe);
    EXPECT_EQ(core::write_json_text(e),
              R"({"id":"e1","name":"Press","endpoint":"opc.tcp://h:4840","security":"basic-256-sha-256",)"
              R"("username":"op","password":"pw","nodes":[{"node_id":"ns=2;s=Speed","alias":"speed"}],)"
              R"("security_mode":"Sign And Encrypt","allow_insecure_credentials":true,"trust_all_server_certs":true,)"
              R"("connect_timeout_ms":0,"request_timeout_ms":7,"interval_ms":250,"max_nodes_per_read":50,)"
              R"("mode":"subscribe","publishing_interval_ms":500})");
}

// Null must mean the same as leaving the key out, for the optionals and for the node list alike.
TEST(OpcuaEndpoint, NullOptionalsAreAbsentAndAdapterDefaultsStayUnset) {
    const auto e = yaml_value<OpcuaEndpoint>(
        "{id: e1, endpoint: x, request_timeout_ms: ~, security: ~, security_mode: ~, username: ~, password: ~,"
        " connect_timeout_ms: ~, interval_ms: ~, max_nodes_per_read: ~, publishing_interval_ms: ~, nodes: ~}");
    // The defaulted equality compares every member, so one key that turned null into a zero or an
    // empty string would fail here.
    EXPECT_EQ(e, (OpcuaEndpoint{.id = "e1", .endpoint = "x"}));
}

TEST(OpcuaEndpoint, Errors) {
    // Nothing is converted between kinds: a quoted '1000' is no number, a bare 256 no string and
    // 'false' no boolean. An integer of the right kind but outside the range, such as -1 for u64,
    // is an invalid value and not an invalid type. A repeated key is refused, so neither `e1` nor
    // `e2` wins silently.
    const ErrorCase cases[] = {
        {"{id: e1, endpoint: x, mode: Subscribe}", "mode: unknown variant `Subscribe`, expected `poll` or `subscribe`"},
        {"{id: e1, endpoint: x, mode: ~}", "mode: invalid type: null, expected enum OpcuaReadMode"},
        {"{id: e1, endpoint: x, request_timeout_ms: -1}",
         "request_timeout_ms: invalid value: integer `-1`, expected u64"},
        {"{id: e1, endpoint: x, interval_ms: '1000'}", "interval_ms: invalid type: string \"1000\", expected u64"},
        {"{id: e1, endpoint: x, security: 256}", "security: invalid type: integer `256`, expected a string"},
        {"{id: e1, endpoint: x, trust_all_server_certs: 'false'}",
         "trust_all_server_certs: invalid type: string \"false\", expected a boolean"},
        {"{id: e1, endpoint: x, id: e2}", "duplicate field `id`"},
        {"{id: e1, endpoint: x, nodes: [{node_id: n}]}", "nodes[0]: missing field `alias`"},
        {"{id: e1, endpoint: x, nodes: [{alias: a}]}", "nodes[0]: missing field `node_id`"},
    };
    expect_errors<OpcuaEndpoint>(cases);
}

TEST(OpcuaNode, SubscriptionSettings) {
    // In the second case queue_size comes before deadband in the input and after it in the output,
    // because the field list decides the order. Zeros are kept, and the integer 5 is written as
    // 5.0 since the width is a double. The third case shows null settings vanishing from the
    // output.
    const WrittenCase cases[] = {
        {"{node_id: n, alias: a}", R"({"node_id":"n","alias":"a"})"},
        {"{node_id: n, alias: a, mapping: position, axis_name: X, sampling_interval_ms: 0, queue_size: 0,"
         " deadband: {type: percent, value: 5}}",
         R"({"node_id":"n","alias":"a","mapping":"position","axis_name":"X","sampling_interval_ms":0,)"
         R"("deadband":{"type":"percent","value":5.0},"queue_size":0})"},
        {"{node_id: n, alias: a, deadband: ~, queue_size: ~, sampling_interval_ms: ~}",
         R"({"node_id":"n","alias":"a"})"},
        // Out-of-range widths read; the endpoint checks refuse them.
        {"{node_id: n, alias: a, deadband: {type: absolute, value: -1.5}}",
         R"({"node_id":"n","alias":"a","deadband":{"type":"absolute","value":-1.5}})"},
    };
    expect_written<OpcuaNode>(cases);
    // Checks the members themselves, since a round trip through text alone could hide a reader and
    // writer that were wrong in the same way.
    EXPECT_EQ(yaml_value<OpcuaNode>("{node_id: n, alias: a, deadband: {type: percent, value: 5}}").deadband,
              (OpcuaDeadband{OpcuaDeadbandKind::percent, 5.0}));
    // A tagged null stands for a present record with its defaults, which
    // lacks the required keys.
    const ErrorCase errors[] = {
        {"{node_id: n, alias: a, deadband: {type: percent}}", "deadband: missing field `value`"},
        {"{node_id: n, alias: a, deadband: {value: 1}}", "deadband: missing field `type`"},
        {"{node_id: n, alias: a, deadband: {}}", "deadband: missing field `type`"},
        {"{node_id: n, alias: a, deadband: !x }", "deadband: missing field `type`"},
        {"{node_id: n, alias: a, deadband: {type: Percent, value: 1}}",
         "deadband.type: unknown variant `Percent`, expected `absolute` or `percent`"},
        {"{node_id: n, alias: a, deadband: {type: percent, value: '1'}}",
         "deadband.value: invalid type: string \"1\", expected f64"},
        {"{node_id: n, alias: a, deadband: 5}", "deadband: invalid type: integer `5`, expected struct OpcuaDeadband"},
        {"{node_id: n, alias: a, queue_size: 4294967296}",
         "queue_size: invalid value: integer `4294967296`, expected u32"},
    };
    // 4294967296 is 2^32, one more than a u32 can hold: it has to be refused, since wrapping would
    // turn it into a queue of 0. Errors inside the deadband carry the longer path
    // `deadband.value`, while a scalar in its place is reported at `deadband` itself.
    expect_errors<OpcuaNode>(errors);
}

}  // namespace
}  // namespace kelm::sources::opcua
