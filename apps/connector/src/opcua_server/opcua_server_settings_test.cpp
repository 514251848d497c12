/*
 * Checks how YAML text is read into OpcuaServerConfig: which values a missing key, a null or an
 * empty collection gives, and the exact message when a value has the wrong type. Each test parses
 * short YAML through the shared settings helpers, either straight into the section or through a
 * small top-level record that holds it as an optional. Where a whole section matters, it is
 * written back as JSON and compared as one string, so a single assertion covers every field
 * written.
 */
#include "opcua_server/opcua_server_settings.hpp"

#include <gtest/gtest.h>

#include "sources/sources_test_support.hpp"

namespace kelm::opcua_server {
namespace {

// The section as the top-level record holds it.
struct Top {
    std::optional<OpcuaServerConfig> opcua_server;
};

}  // namespace
}  // namespace kelm::opcua_server

namespace kelm::core {
// An explicit specialization has to be declared in a namespace enclosing the primary template and
// before the first use that would instantiate it, so this stands ahead of the tests that parse a
// Top.
template <>
struct RecordInfo<opcua_server::Top> {
    static constexpr std::string_view name = "AppConfig";
    static constexpr auto null_policy = NullPolicy::config;
    static inline const auto fields = FieldList{field("opcua_server", &opcua_server::Top::opcua_server)};
};
}  // namespace kelm::core

namespace kelm::opcua_server {
namespace {

using namespace sources::settings_testing;

// Compared as exact text, so key order and spacing count. advertised_host, application_uri and
// pki_dir do not appear because they have no default and are left out when unset; ReadsEveryKey
// shows them written once given.
constexpr std::string_view kDefaults =
    R"({"enabled":false,"endpoint":"opc.tcp://127.0.0.1:4840","application_name":"KelmLoom",)"
    R"("namespace_uri":"urn:kelm-loom:machines","security_policies":["Basic256Sha256"],)"
    R"("security_modes":["Sign","SignAndEncrypt"],"anonymous":false,"users":[],"trust_client_certs":false,)"
    R"("allow_insecure":false,"max_devices":1000,"max_metadata_per_device":200,"max_sessions":50})";

TEST(OpcuaServerConfig, AbsentNullAndEmpty) {
    using Section = std::optional<OpcuaServerConfig>;
    // Null leaves the server unconfigured; an empty mapping configures it
    // with every default; a tagged null counts as present.
    EXPECT_FALSE(yaml_value<Section>("~").has_value());
    ASSERT_TRUE(yaml_value<Section>("{}").has_value());
    EXPECT_EQ(core::write_json_text(*yaml_value<Section>("{}")), kDefaults);
    EXPECT_EQ(yaml_value<Top>("opcua_server: !defaults").opcua_server, OpcuaServerConfig{});
    EXPECT_FALSE(yaml_value<Top>("opcua_server:").opcua_server.has_value());
    EXPECT_FALSE(yaml_value<Top>("other: 1").opcua_server.has_value());
    // The section is optional, yet a wrong type is an error rather than an unset section, and the
    // message names the inner struct.
    EXPECT_EQ(yaml_error<Section>("[]"), "invalid type: sequence, expected struct OpcuaServerConfig");
    EXPECT_EQ(yaml_error<Section>("true"), "invalid type: boolean `true`, expected struct OpcuaServerConfig");
}

TEST(OpcuaServerConfig, GivenListsReplaceTheDefaults) {
    using Words = std::vector<std::string>;
    struct Case {
        std::string yaml;
        Words policies;
        Words modes;
    };
    // A given list replaces the default and is never merged with it. Null counts as given here:
    // `security_policies: ~` yields an empty list, while the absent security_modes keeps both of
    // its defaults.
    const Case cases[] = {
        {"{security_modes: [Sign]}", {"Basic256Sha256"}, {"Sign"}},
        {"{security_policies: ~}", {}, {"Sign", "SignAndEncrypt"}},
        {"{security_policies: [], security_modes: []}", {}, {}},
        // Spellings and repeats are kept; the server's checks normalise them.
        {"{security_policies: [Basic256Sha256, basic256sha256, Aes128-Sha256-RsaOaep]}",
         {"Basic256Sha256", "basic256sha256", "Aes128-Sha256-RsaOaep"},
         {"Sign", "SignAndEncrypt"}},
    };
    for (const auto& c : cases) {
        const auto s = yaml_value<OpcuaServerConfig>(c.yaml);
        EXPECT_EQ(s.security_policies, c.policies) << c.yaml;
        EXPECT_EQ(s.security_modes, c.modes) << c.yaml;
    }
}

TEST(OpcuaServerConfig, ReadsEveryKey) {
    // Every value differs from its default, so a key that was ignored would show in the output.
    // max_sessions is 2^64 - 1, which neither a signed 64-bit integer nor a double can hold
    // exactly. The user without a password reads as one with an empty password.
    const auto s = yaml_value<OpcuaServerConfig>(
        "{enabled: true, endpoint: 'opc.tcp://0.0.0.0', advertised_host: scada.local, application_name: Line,"
        " application_uri: 'urn:x', namespace_uri: 'urn:y', security_policies: [None], security_modes: [],"
        " anonymous: true, users: [{name: op, password: pw}, {name: viewer}], pki_dir: pki,"
        " trust_client_certs: true, allow_insecure: true, max_devices: 0, max_metadata_per_device: 1,"
        " max_sessions: 18446744073709551615}");
    EXPECT_EQ(core::write_json_text(s),
              R"({"enabled":true,"endpoint":"opc.tcp://0.0.0.0","advertised_host":"scada.local",)"
              R"("application_name":"Line","application_uri":"urn:x","namespace_uri":"urn:y",)"
              R"("security_policies":["None"],"security_modes":[],"anonymous":true,)"
              R"("users":[{"name":"op","password":"pw"},{"name":"viewer","password":""}],"pki_dir":"pki",)"
              R"("trust_client_certs":true,"allow_insecure":true,"max_devices":0,"max_metadata_per_device":1,)"
              R"("max_sessions":18446744073709551615})");
}

TEST(OpcuaServerConfig, LimitsOfZeroReadAndAreLeftToTheChecks) {
    const auto s = yaml_value<OpcuaServerConfig>("{max_devices: 0, max_metadata_per_device: 0, max_sessions: 0}");
    EXPECT_EQ(s.max_devices, 0u);
    EXPECT_EQ(s.max_metadata_per_device, 0u);
    EXPECT_EQ(s.max_sessions, 0u);
}

TEST(OpcuaServerConfig, Errors) {
    // Messages start with the path to the offending value, list positions counting from 0: in
    // `[Sign, 1]` the integer is security_modes[1]. A duplicate key is reported against the
    // mapping that holds it, so at the top level there is no prefix. Scalars are not converted:
    // '10', 10.0 and yes are all refused, and null is refused for numbers and strings although
    // lists accept it.
    const ErrorCase cases[] = {
        {"{max_sessions: -1}", "max_sessions: invalid value: integer `-1`, expected u64"},
        {"{max_sessions: ~}", "max_sessions: invalid type: null, expected u64"},
        {"{max_devices: '10'}", "max_devices: invalid type: string \"10\", expected u64"},
        {"{max_devices: 10.0}", "max_devices: invalid type: floating point `10.0`, expected u64"},
        {"{endpoint: ~}", "endpoint: invalid type: null, expected a string"},
        {"{application_name: 5}", "application_name: invalid type: integer `5`, expected a string"},
        {"{security_policies: Basic256Sha256}",
         "security_policies: invalid type: string \"Basic256Sha256\", expected a sequence"},
        {"{security_modes: [Sign, 1]}", "security_modes[1]: invalid type: integer `1`, expected a string"},
        {"{anonymous: yes}", "anonymous: invalid type: string \"yes\", expected a boolean"},
        // A value under a secret's key is never echoed.
        {"{users: [{name: a, password: 1234}]}", "users[0].password: invalid type: integer, expected a string"},
        {"{users: [{name: a, name: b}]}", "users[0]: duplicate field `name`"},
        {"{enabled: true, enabled: true}", "duplicate field `enabled`"},
        {"{users: {name: a}}", "users: invalid type: map, expected a sequence"},
    };
    expect_errors<OpcuaServerConfig>(cases);
}

TEST(OpcuaServerConfig, UnknownKeysSkippedUnread) {
    // Key names are case-sensitive, so `Enabled` is unknown and enabled stays false. The sequence
    // under port raises no type error, and a user with only unknown keys still adds an entry,
    // holding defaults.
    const auto s = yaml_value<OpcuaServerConfig>("{port: [not, a, port], Enabled: true, users: [{role: admin}]}");
    EXPECT_FALSE(s.enabled);
    ASSERT_EQ(s.users.size(), 1u);
    EXPECT_EQ(s.users[0], OpcuaServerUser{});
}

TEST(OpcuaServerConfig, ExampleFragmentReadsEveryKey) {
    // Top knows a single key, so any other section in the shared text is skipped. The values
    // checked below differ from the defaults (20 sessions against 50, one mode against two), so
    // they can only come from that text; changing them there means changing them here.
    const auto s = yaml_value<Top>(core::test_support::full_config_text());
    ASSERT_TRUE(s.opcua_server.has_value());
    const auto& server = *s.opcua_server;
    EXPECT_TRUE(server.enabled);
    EXPECT_EQ(server.security_modes, (std::vector<std::string>{"SignAndEncrypt"}));
    ASSERT_EQ(server.users.size(), 1u);
    EXPECT_EQ(server.users[0].name, "scada");
    EXPECT_EQ(server.max_sessions, 20u);
}

}  // namespace
}  // namespace kelm::opcua_server
