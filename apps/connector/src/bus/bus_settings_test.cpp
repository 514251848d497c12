/*
 * Pins what the bus settings accept, what they refuse and the exact text of each refusal. One half
 * feeds YAML snippets through the record reader, using the field lists in bus_settings.hpp, and
 * compares the result with whole records, golden JSON or error messages. The other half calls the
 * start-up helpers directly: stream age to seconds, seconds to nanoseconds, and an `mqtt` section
 * to client options. Most tests are tables walked by one loop, so a new rule is usually one more
 * row. No broker is contacted and the tests share no state.
 */
#include "core/core_test_support.hpp"

#include "bus/bus_settings.hpp"

#include <gtest/gtest.h>

#include <limits>

namespace kelm::bus {
namespace {

using core::test_support::read_yaml;
using core::test_support::yaml_error;
using core::test_support::yaml_value;

// A YAML text that must fail and its complete message. The comparison is for equality, position
// included, so rewording a reader error or shifting a snippet by one blank breaks the row.
struct ErrorCase {
    std::string_view yaml;
    std::string_view message;
};

// The JSON keys follow the order of `fields` in RecordInfo, so reordering that list changes the
// golden text. `creds_file` is absent because an unset optional is not written, while the empty
// `devices` list is.
TEST(NatsConfigRead, EmptySectionGivesDocumentedDefaults) {
    constexpr std::string_view golden =
        R"({"enabled":false,"url":"nats://127.0.0.1:4222","ingest_subject":"kelmdesk.ingest.>",)"
        R"("telemetry_subject":"kelmdesk.telemetry","streams":{"ingest_name":"KELMDESK_INGEST",)"
        R"("telemetry_name":"KELMDESK_TELEMETRY","max_age":"168h"},"devices":[]})";
    EXPECT_EQ(core::write_json_text(NatsConfig{}), golden);
    // Reading an empty map has to match a default-constructed record: the member initialisers are
    // the single source of the defaults.
    EXPECT_EQ(core::write_json_text(yaml_value<NatsConfig>("{}")), golden);
    // Without `streams` and with `streams` empty or null: the same three values.
    for (const auto* text : {"enabled: true", "streams: {}", "streams: ~", "streams:"})
        EXPECT_EQ(yaml_value<NatsConfig>(text).streams, NatsStreamConfig{}) << text;
    // Null stands for an empty list here, yet null for a plain string such as `url` is refused
    // (see the `url: ~` row below).
    EXPECT_TRUE(yaml_value<NatsConfig>("devices: ~").devices.empty());
}

// Values are kept uninterpreted: the quoted "4222" stays a string although it is no usable
// address. The unknown key `last_will` is passed over without an error.
TEST(NatsConfigRead, KeepsWrittenValues) {
    const auto c = yaml_value<NatsConfig>(R"(
enabled: true
url: "4222"
creds_file: /etc/nats.creds
streams: {ingest_name: IN}
devices:
  - {id: m1, subject: "plant.>", data_type: json, mode: stream}
  - {id: m2, subject: "plant.m2", data_type: ~}
last_will: {whatever: [1, 2]}
)");
    EXPECT_TRUE(c.enabled);
    EXPECT_EQ(c.url, "4222");
    EXPECT_EQ(c.creds_file, "/etc/nats.creds");
    // Only `ingest_name` was written, so the other two members keep their defaults: a partial map
    // does not reset its siblings. The braces fill members by position, so a member inserted into
    // the struct shifts these values.
    EXPECT_EQ(c.streams, (NatsStreamConfig{"IN", "KELMDESK_TELEMETRY", "168h"}));
    ASSERT_EQ(c.devices.size(), 2u);
    EXPECT_EQ(c.devices[0], (NatsDevice{"m1", "plant.>", "json", IngestMode::stream}));
    // An explicit null for `data_type` reads the same as leaving it out, and a missing `mode`
    // gives `latest`.
    EXPECT_EQ(c.devices[1], (NatsDevice{"m2", "plant.m2", std::nullopt, IngestMode::latest}));
}

TEST(NatsConfigRead, RefusesWrongKindsAndWords) {
    // Columns count from 1 and point at the offending value: in `url: 4222` the number starts at
    // column 6. A missing field has no value of its own, so the position is that of the last value
    // read (`s` at column 21 in `[{subject: s}]`), or of the opening brace when the map is empty.
    // With both required fields absent, `id` is named, being declared first.
    const ErrorCase cases[] = {
        {"url: 4222", "url: invalid type: integer `4222`, expected a string at line 1 column 6"},
        {"enabled: \"true\"", "enabled: invalid type: string \"true\", expected a boolean at line 1 column 10"},
        {"enabled: yes", "enabled: invalid type: string \"yes\", expected a boolean at line 1 column 10"},
        {"url: ~", "url: invalid type: null, expected a string at line 1 column 6"},
        {"url: a\nurl: a", "duplicate field `url` at line 2 column 6"},
        {"streams: [a]", "streams: invalid type: sequence, expected struct NatsStreamConfig at line 1 column 10"},
        {"streams: {max_age: 7}", "streams.max_age: invalid type: integer `7`, expected a string at line 1 column 20"},
        {"devices: {}", "devices: invalid type: map, expected a sequence at line 1 column 10"},
        {"devices: [{}]", "devices[0]: missing field `id` at line 1 column 11"},
        {"devices: [{subject: s}]", "devices[0]: missing field `id` at line 1 column 21"},
        {"devices: [{id: m}]", "devices[0]: missing field `subject` at line 1 column 16"},
        {"devices: [{id: m, subject: s, mode: Stream}]",
         "devices[0].mode: unknown variant `Stream`, expected `latest` or `stream` at line 1 column 37"},
        {"devices: [{id: m, subject: s, mode: 1}]",
         "devices[0].mode: invalid type: integer `1`, expected enum IngestMode at line 1 column 37"},
        {"devices: [{id: 7, subject: s}]",
         "devices[0].id: invalid type: integer `7`, expected a string at line 1 column 16"},
        {"[]", "invalid type: sequence, expected struct NatsConfig at line 1 column 1"},
    };
    for (const auto& c : cases) EXPECT_EQ(yaml_error<NatsConfig>(c.yaml), c.message) << c.yaml;
}

// Null and an empty map differ here: null means there is no section at all, `{}` means a section
// made of defaults, which is present but not enabled.
TEST(NatsConfigRead, SectionIsOptionalAtTopLevel) {
    EXPECT_FALSE(yaml_value<std::optional<NatsConfig>>("~").has_value());
    EXPECT_EQ(yaml_value<std::optional<NatsConfig>>("{}"), NatsConfig{});
}

TEST(IngestModeRead, WordsAndTaggedNull) {
    // A bare tag with no value after it, `!stream`, names the enum word just as the plain text
    // does.
    EXPECT_EQ(yaml_value<NatsDevice>("{id: a, subject: s, mode: !stream}").mode, IngestMode::stream);
    EXPECT_EQ(yaml_value<NatsDevice>("{id: a, subject: s, mode: latest}").mode, IngestMode::latest);
    EXPECT_EQ(core::write_json_text(NatsDevice{"a", "s", std::nullopt, IngestMode::stream}),
              R"({"id":"a","subject":"s","mode":"stream"})");
}

TEST(MqttConfigRead, EmptySectionGivesDocumentedDefaults) {
    // `url` is a plain string and is written even when empty; the four optionals are left out
    // while unset.
    constexpr std::string_view golden = R"({"enabled":false,"url":"","sources":[]})";
    EXPECT_EQ(core::write_json_text(MqttConfig{}), golden);
    EXPECT_EQ(core::write_json_text(yaml_value<MqttConfig>("{}")), golden);
    EXPECT_EQ(yaml_value<MqttConfig>("sources: ~\nlast_will: {topic: x}"), MqttConfig{});
}

TEST(MqttConfigRead, KeepsWrittenValuesAndRefusesBadOnes) {
    const auto c = yaml_value<MqttConfig>(R"(
enabled: true
url: mqtts://broker:8884
client_id: edge-1
username: u
password: ${MQTT_PASSWORD}
sink_topic: out/telemetry
sources:
  - {id: press, name: Press, topic: "plant/+/state", data_type: number, mode: stream}
  - {id: oven, topic: "oven/#"}
)");
    EXPECT_EQ(c.url, "mqtts://broker:8884");
    EXPECT_EQ(c.client_id, "edge-1");
    EXPECT_EQ(c.username, "u");
    // The placeholder comes back letter for letter: reading the section substitutes nothing.
    EXPECT_EQ(c.password, "${MQTT_PASSWORD}");
    EXPECT_EQ(c.sink_topic, "out/telemetry");
    ASSERT_EQ(c.sources.size(), 2u);
    EXPECT_EQ(c.sources[0], (MqttSubscription{"press", "Press", "plant/+/state", "number", IngestMode::stream}));
    EXPECT_EQ(c.sources[1], (MqttSubscription{"oven", std::nullopt, "oven/#", std::nullopt, IngestMode::latest}));
    // Also by position; the topic is the third member.
    EXPECT_EQ(yaml_value<MqttConfig>("sources: [[kiln, ~, kiln/+, json]]").sources.at(0),
              (MqttSubscription{"kiln", std::nullopt, "kiln/+", "json", IngestMode::latest}));
    // One element is given, yet the message says 2: that is the position of `topic` counted from
    // zero, the first required member the list lacks, `name` at position 1 being optional. Only
    // the start of the message is compared, so the rest of it is not pinned.
    const std::string short_subscription = yaml_error<MqttConfig>("sources: [[kiln]]");
    EXPECT_TRUE(short_subscription.starts_with(
        "sources[0]: invalid length 2, expected struct MqttSubscription with 5 elements"))
        << short_subscription;

    // A repeated key inside a list element is reported under the element's path, `sources[0]`,
    // whereas one at the top level has no path before it.
    const ErrorCase cases[] = {
        {"sources: [{}]", "sources[0]: missing field `id` at line 1 column 11"},
        {"sources: [{id: a}]", "sources[0]: missing field `topic` at line 1 column 16"},
        {"sources: [{id: a, topic: t, mode: STREAM}]",
         "sources[0].mode: unknown variant `STREAM`, expected `latest` or `stream` at line 1 column 35"},
        {"client_id: 5", "client_id: invalid type: integer `5`, expected a string at line 1 column 12"},
        {"sources: [{id: a, topic: t, id: b}]", "sources[0]: duplicate field `id` at line 1 column 33"},
    };
    for (const auto& e : cases) EXPECT_EQ(yaml_error<MqttConfig>(e.yaml), e.message) << e.yaml;
}

TEST(ParseMaxAge, UnitsNumbersAndErrors) {
    struct Case {
        std::string_view text;
        std::uint64_t seconds;
        std::string_view message;  // empty: accepted
    };
    // The last character is the unit and the rest the number: 168h is 168 * 3600 = 604800, and
    // "12" is the number 1 with unit '2'. The unit is a whole character, so the two-byte µ is
    // quoted intact. One leading plus is allowed, a second is not. The largest 64-bit number
    // passes in seconds, but times 60 it no longer fits and is refused instead of wrapping.
    const Case cases[] = {
        {"168h", 604800, ""},
        {"90m", 5400, ""},
        {"45s", 45, ""},
        {"7d", 604800, ""},
        {"  2h ", 7200, ""},
        {"+3h", 10800, ""},
        {"0s", 0, ""},
        {"", 604800, ""},
        {"   ", 604800, ""},
        {"18446744073709551615s", 18446744073709551615ULL, ""},
        {"2w", 0, "unsupported max_age unit 'w' in '2w' (use h/d/m/s)"},
        {"5H", 0, "unsupported max_age unit 'H' in '5H' (use h/d/m/s)"},
        {"12", 0, "unsupported max_age unit '2' in '12' (use h/d/m/s)"},
        {"3µ", 0, "unsupported max_age unit 'µ' in '3µ' (use h/d/m/s)"},
        {"h", 0, "invalid max_age number: 'h'"},
        {"-5h", 0, "invalid max_age number: '-5h'"},
        {"+h", 0, "invalid max_age number: '+h'"},
        {"++5h", 0, "invalid max_age number: '++5h'"},
        {"1.5h", 0, "invalid max_age number: '1.5h'"},
        {"1 h", 0, "invalid max_age number: '1 h'"},
        {"18446744073709551615m", 0, "max_age overflow: '18446744073709551615m'"},
        // A number past the 64-bit range is a bad number, not an overflow of the product.
        {"18446744073709551616s", 0, "invalid max_age number: '18446744073709551616s'"},
        {"99999999999999999999999d", 0, "invalid max_age number: '99999999999999999999999d'"},
        // The number is judged before the unit.
        {"x", 0, "invalid max_age number: 'x'"},
        {"-5x", 0, "invalid max_age number: '-5x'"},
        {"1.5w", 0, "invalid max_age number: '1.5w'"},
        // Messages quote the text as given, blanks included.
        {" 2x", 0, "unsupported max_age unit 'x' in ' 2x' (use h/d/m/s)"},
        {" -5h ", 0, "invalid max_age number: ' -5h '"},
        {"\t99999999999999999999d", 0, "invalid max_age number: '\t99999999999999999999d'"},
        {"18446744073709551615d ", 0, "max_age overflow: '18446744073709551615d '"},
    };
    for (const auto& c : cases) {
        auto r = parse_max_age(c.text);
        if (c.message.empty()) {
            // A failed ASSERT leaves the test, so `*r` is not reached without a value. The
            // streamed text is evaluated only on failure, so `r.error()` is not asked of a good
            // result.
            ASSERT_TRUE(r.has_value()) << c.text << ": " << r.error().message;
            EXPECT_EQ(*r, c.seconds) << c.text;
        } else {
            ASSERT_FALSE(r.has_value()) << c.text;
            EXPECT_EQ(r.error().message, c.message);
        }
    }
}

// The signed maximum is 9,223,372,036,854,775,807 ns, so 9,223,372,036 whole seconds still convert
// exactly. One second more would pass it and gives the maximum instead, as does any larger input.
TEST(MaxAgeNanoseconds, HeldToTheSignedRange) {
    EXPECT_EQ(max_age_nanoseconds(0), 0);
    EXPECT_EQ(max_age_nanoseconds(604800), 604'800'000'000'000);
    EXPECT_EQ(max_age_nanoseconds(9'223'372'036), 9'223'372'036'000'000'000);
    EXPECT_EQ(max_age_nanoseconds(9'223'372'037), std::numeric_limits<std::int64_t>::max());
    EXPECT_EQ(max_age_nanoseconds(std::numeric_limits<std::uint64_t>::max()), std::numeric_limits<std::int64_t>::max());
}

TEST(MqttClientOptions, BrokerAddress) {
    struct Case {
        std::string_view url;
        std::string_view host;
        std::uint16_t port;
        bool tls;
    };
    const Case cases[] = {
        {"broker.local", "broker.local", 1883, false},
        {"mqtt://broker", "broker", 1883, false},
        {"mqtts://broker.local", "broker.local", 8883, true},
        {"mqtts://broker.local:9999", "broker.local", 9999, true},
        {"broker:1884", "broker", 1884, false},
        {"broker:+1884", "broker", 1884, false},
        {"10.0.0.5", "10.0.0.5", 1883, false},
        {"host:0", "host", 0, false},
        {"host:65535", "host", 65535, false},
        // Only the last colon separates the port.
        {"mqtt://a:b:1883", "a:b", 1883, false},
    };
    for (const auto& c : cases) {
        MqttConfig config;
        config.url = c.url;
        auto r = mqtt_client_options(config, "sink", "0000abcd");
        ASSERT_TRUE(r.has_value()) << c.url << ": " << r.error().message;
        EXPECT_EQ(r->host, c.host) << c.url;
        EXPECT_EQ(r->port, c.port) << c.url;
        EXPECT_EQ(r->tls, c.tls) << c.url;
        // Fixed link settings, the same for every address.
        EXPECT_EQ(r->keep_alive_s, 20);
        EXPECT_TRUE(r->clean_session);
        // Same figure as kMqttMaxPacketBytes, the constant MqttClient measures packets against;
        // the two are declared separately and have to be changed together.
        EXPECT_EQ(r->max_packet_bytes, 10240U);
        // send_queued stops handing requests to the library once this many await their
        // confirmation.
        EXPECT_EQ(r->max_inflight, 100);
    }
}

TEST(MqttClientOptions, RefusedAddresses) {
    struct Case {
        std::string_view url;
        std::string_view message;
    };
    const Case cases[] = {
        {"", "empty broker host in ''"},
        {"mqtt://", "empty broker host in 'mqtt://'"},
        {"mqtts://", "empty broker host in 'mqtts://'"},
        {"mqtt://:1883", "empty broker host in 'mqtt://:1883'"},
        {"mqtts://:8883", "empty broker host in 'mqtts://:8883'"},
        {":1883", "empty broker host in ':1883'"},
        {"mqtt://host:", "invalid port in 'mqtt://host:': cannot parse integer from empty string"},
        {"host:70000", "invalid port in 'host:70000': number too large to fit in target type"},
        {"host:123456", "invalid port in 'host:123456': number too large to fit in target type"},
        {"host:-1", "invalid port in 'host:-1': invalid digit found in string"},
        {"host:+", "invalid port in 'host:+': invalid digit found in string"},
        {"host:18a3", "invalid port in 'host:18a3': invalid digit found in string"},
        // No scheme but the two is recognised: the rest is read as host and port.
        {"tcp://host", "invalid port in 'tcp://host': invalid digit found in string"},
        {"MQTT://host", "invalid port in 'MQTT://host': invalid digit found in string"},
    };
    for (const auto& c : cases) {
        MqttConfig config;
        config.url = c.url;
        auto r = mqtt_client_options(config, "sink", "0000abcd");
        ASSERT_FALSE(r.has_value()) << c.url;
        EXPECT_EQ(r.error().message, c.message);
    }
}

TEST(MqttClientOptions, ClientIdIsPrefixRoleAndSuffix) {
    struct Case {
        std::optional<std::string> client_id;
        std::string role;
        std::string expected;
    };
    // An absent and an empty `client_id` both fall back to `kelmdesk`. The role is cut at forty
    // characters too: "src-" and 50 r's keep 36 of them. With é the prefix keeps 39 y's, forty
    // characters in 41 bytes. The suffix follows whole after both cuts, so long names still end
    // differently.
    const Case cases[] = {
        {std::nullopt, "src-mqtt-main", "kelmdesk-src-mqtt-main-1a2b3c4d"},
        {"", "sink", "kelmdesk-sink-1a2b3c4d"},
        {"edge_1-a", "sink", "edge_1-a-sink-1a2b3c4d"},
        // The prefix is taken as written, cut at forty characters (not bytes).
        {"line 3/cell#2", "sink", "line 3/cell#2-sink-1a2b3c4d"},
        {std::string(50, 'x'), "sink", std::string(40, 'x') + "-sink-1a2b3c4d"},
        {"é" + std::string(45, 'y'), "sink", "é" + std::string(39, 'y') + "-sink-1a2b3c4d"},
        {std::nullopt, "src-" + std::string(50, 'r'), "kelmdesk-src-" + std::string(36, 'r') + "-1a2b3c4d"},
    };
    for (const auto& c : cases) {
        MqttConfig config;
        // A host is needed even here: without one the call fails and there is no client id to
        // compare.
        config.url = "broker";
        config.client_id = c.client_id;
        auto r = mqtt_client_options(config, c.role, "1a2b3c4d");
        ASSERT_TRUE(r.has_value()) << r.error().message;
        EXPECT_EQ(r->client_id, c.expected);
    }
}

TEST(MqttClientOptions, CredentialsOnlyWhenBothAreSet) {
    struct Case {
        std::optional<std::string> username;
        std::optional<std::string> password;
        bool sent;
    };
    // Half a pair is not an error: the options are still produced, with both credentials left out,
    // so a lone username is not passed on either.
    const Case cases[] = {{"u", "p", true}, {"u", std::nullopt, false}, {std::nullopt, "p", false}};
    for (const auto& c : cases) {
        MqttConfig config;
        config.url = "broker";
        config.username = c.username;
        config.password = c.password;
        auto r = mqtt_client_options(config, "sink", "00000000");
        ASSERT_TRUE(r.has_value());
        EXPECT_EQ(r->username.has_value(), c.sent);
        EXPECT_EQ(r->password.has_value(), c.sent);
        if (c.sent) {
            EXPECT_EQ(*r->username, "u");
            EXPECT_EQ(*r->password, "p");
        }
    }
}

}  // namespace
}  // namespace kelm::bus
