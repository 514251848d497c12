/*
 * Reads short YAML texts into the SIEM settings types and compares the resulting values, their
 * JSON text or the exact error message. One helper reads a whole section and another a single sink
 * element, while the tables of refused input go through the whole section so that the path in
 * front of each message is checked too. Nothing here calls validate(), so values that are out of
 * range but have the right type are expected to read without error. The tables print the YAML of a
 * failing row, which is how to find it.
 */
#include "siem/siem_settings.hpp"

#include <gtest/gtest.h>

#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/core_test_support.hpp"

namespace kelm::siem {
namespace {

using core::test_support::read_yaml;
using core::test_support::yaml_error_without_position;

// A failed read is recorded with its path and message, and a default section is returned, so the
// calling test goes on and may report further mismatches that only follow from the first.
SiemConfig siem_of(const char* yaml) {
    auto r = read_yaml<SiemConfig>(yaml);
    EXPECT_TRUE(r) << yaml << ": " << (r ? "" : r.error().with_path());
    return r ? std::move(*r) : SiemConfig{};
}

TEST(SiemConfig, ReadsSectionAndHandsSinkKeysOn) {
    // Several values here have the right type but make no sense together: a batch of 0 events, a
    // max_ms of 400 under an initial_ms of 500, a stream called "audits". The reader keeps them as
    // written, since judging them is the job of validate(). The misspelt `quue_capacity` is
    // skipped and must not change queue_capacity, which stays 9.
    const auto s = siem_of(R"(
enabled: true
sources: {audit: true, alerts: false, logs: true}
log_level: WARN
host: edge-01
queue_capacity: 9
batch: {max_events: 0, max_bytes: 1023, flush_secs: 1}
retry: {max_attempts: 3, initial_ms: 500, max_ms: 400}
quue_capacity: 5
sinks:
  - kind: syslog
    name: soc
    address: "10.0.0.5:6514"
    sources: [alerts, audits]
    unknown_to_any_kind: 1
  - {kind: webhook, url: "https://siem/ingest", name: " "}
  - {kind: splunk_hec, url: "https://hec", token: t, sources: ~}
)");
    EXPECT_TRUE(s.enabled);
    EXPECT_FALSE(s.sources.alerts);
    EXPECT_EQ(s.log_level, "WARN");
    EXPECT_EQ(s.host, "edge-01");
    EXPECT_EQ(s.queue_capacity, 9u);
    EXPECT_EQ(s.batch, (BatchConfig{0, 1023, 1}));
    EXPECT_EQ(s.retry, (RetryConfig{3, 500, 400}));
    ASSERT_EQ(s.sinks.size(), 3u);

    const auto& syslog = s.sinks[0];
    EXPECT_EQ(syslog.name, "soc");
    // The unknown stream name "audits" survives reading unchanged.
    EXPECT_EQ(syslog.sources, (std::vector<std::string>{"alerts", "audits"}));
    EXPECT_EQ(siem_sink_kind(syslog.settings), "syslog");
    // Every key but `name` and `sources` reaches the kind's reader, which
    // skips the keys it does not know.
    EXPECT_EQ(core::write_json_text(syslog),
              R"({"name":"soc","sources":["alerts","audits"],"kind":"syslog","address":"10.0.0.5:6514",)"
              R"("protocol":"tcp","framing":"octet_counting","facility":"local0","app_name":"kelm-loom"})");
    // The blank name is stored as it was written. Only label() treats it as missing, and would
    // call this sink "webhook-2".
    EXPECT_EQ(s.sinks[1].name, " ");
    EXPECT_EQ(siem_sink_kind(s.sinks[1].settings), "webhook");
    // A null `sources` reads as no value, which differs from an empty list.
    EXPECT_FALSE(s.sinks[2].sources);
    EXPECT_EQ(siem_sink_kind(s.sinks[2].settings), "splunk_hec");
}

TEST(SiemConfig, NullSinksAreEmptyAndNestedNullsDefault) {
    // `batch:` and `retry:` with nothing behind them are nulls in YAML, just like `~`. Comparing
    // with a default-built section checks every field at once, including those not mentioned.
    const auto s = siem_of("sinks: ~\nsources: ~\nbatch:\nretry:\n");
    EXPECT_EQ(s, SiemConfig{});
}

TEST(SiemConfig, RefusesWrongShapes) {
    struct Case {
        const char* yaml;
        const char* message;
    };
    // Numbers are range-checked against the field's type: 4294967296 is 2^32, one more than a u32
    // holds. Types are not converted, so a quoted '1024' is no number and a bare 5 no string. Null
    // is fine for a nested record but not for a plain string such as log_level. A duplicate key is
    // an error although an unknown one is skipped.
    const Case cases[] = {
        {"sources: [audit]", "sources: invalid type: sequence, expected struct SiemSources"},
        {"sources: {audit: 1}", "sources.audit: invalid type: integer `1`, expected a boolean"},
        {"sinks: {kind: syslog}", "sinks: invalid type: map, expected a sequence"},
        {"sinks: [syslog]", "sinks[0]: invalid type: string \"syslog\", expected struct SinkConfig"},
        {"sinks: [{kind: syslog, name: a, name: b}]", "sinks[0]: duplicate field `name`"},
        {"sinks: [{kind: syslog, sources: alerts}]",
         "sinks[0].sources: invalid type: string \"alerts\", expected a sequence"},
        {"sinks: [{kind: syslog, sources: [1]}]", "sinks[0].sources[0]: invalid type: integer `1`, expected a string"},
        {"sinks: [{name: a}]", "sinks[0]: missing field `kind`"},
        {"sinks: [{kind: kafka}]",
         "sinks[0]: unknown variant `kafka`, expected one of `syslog`, `splunk_hec`, `elastic`, `webhook`"},
        {"log_level: ~", "log_level: invalid type: null, expected a string"},
        {"queue_capacity: -1", "queue_capacity: invalid value: integer `-1`, expected u64"},
        {"retry: {max_attempts: 4294967296}", "retry.max_attempts: invalid value: integer `4294967296`, expected u32"},
        {"batch: {max_bytes: '1024'}", "batch.max_bytes: invalid type: string \"1024\", expected u64"},
        {"host: 5", "host: invalid type: integer `5`, expected a string"},
        {"enabled: true\nenabled: false", "duplicate field `enabled`"},
    };
    // The line and column are left out of the comparison; the key path in front of the message is
    // part of it.
    for (const auto& c : cases) EXPECT_EQ(yaml_error_without_position<SiemConfig>(c.yaml), c.message) << c.yaml;
}

// A null list is no sinks, but a null element is not a sink with every
// default: it is refused as a non-mapping, wherever it stands in the list.
TEST(SiemConfig, SinkElementsMustBeMappings) {
    struct Refused {
        const char* yaml;
        const char* message;
    };
    // The refusal comes from reading, not from validate(), so it also applies to a section with
    // `enabled: false`. A dash with nothing after it is a null element as well. In the last row
    // the index in the path shows that a good sink in front does not hide the bad one.
    const Refused refused[] = {
        {"sinks: [~]", "sinks[0]: invalid type: null, expected struct SinkConfig"},
        {"sinks: [null]", "sinks[0]: invalid type: null, expected struct SinkConfig"},
        {"enabled: false\nsinks:\n  -\n", "sinks[0]: invalid type: null, expected struct SinkConfig"},
        {"enabled: true\nsinks: [{kind: webhook, url: 'https://siem/in'}, ~]",
         "sinks[1]: invalid type: null, expected struct SinkConfig"},
    };
    for (const auto& c : refused) EXPECT_EQ(yaml_error_without_position<SiemConfig>(c.yaml), c.message) << c.yaml;

    struct Accepted {
        const char* yaml;
        // The expected kinds in list order, which checks the number of sinks too.
        std::vector<std::string_view> kinds;
    };
    // A null list and an empty one give the same result. The URL "u" is accepted because reading
    // does not check its form; check_sink_url does that separately.
    const Accepted accepted[] = {
        {"sinks: ~", {}},
        {"sinks: []", {}},
        {"sinks: [{kind: webhook, url: 'https://siem/in'}]", {"webhook"}},
        {"sinks:\n  - kind: syslog\n    address: 'h:514'\n  - {kind: elastic, url: u}\n", {"syslog", "elastic"}},
    };
    for (const auto& c : accepted) {
        const auto s = siem_of(c.yaml);
        std::vector<std::string_view> kinds;
        for (const auto& sink : s.sinks) kinds.push_back(siem_sink_kind(sink.settings));
        EXPECT_EQ(kinds, c.kinds) << c.yaml;
    }
}

// One sink element read on its own, as the section reads each of `sinks`.
std::string sink_json(const char* yaml) {
    // An error is returned as text with a prefix that no JSON object starts with, so a failed read
    // shows up as a plain mismatch in the table below. There is no `sinks[0]` in its path, as the
    // element is the root here.
    auto r = read_yaml<SinkConfig>(yaml);
    if (!r) return "error: " + r.error().with_path();
    return core::write_json_text(*r);
}

TEST(SiemSinkKinds, ReadEachKindWithDefaultsAndSkipUnknownKeys) {
    struct Case {
        const char* yaml;
        const char* json;
    };
    // Keys are case-sensitive: `Protocol: udp` is an unknown key and leaves the protocol at tls,
    // and `Index: x` leaves the index at audit. Optional fields without a value are left out of
    // the JSON, while defaults are written. The output order is fixed by the field lists, not by
    // the input, so name and sources come first even when `url` was read before them. Headers come
    // out sorted, because they are kept in a std::map: Accept before X-Key.
    const Case cases[] = {
        {"{kind: syslog, address: 'h:514'}",
         R"({"kind":"syslog","address":"h:514","protocol":"tcp","framing":"octet_counting","facility":"local0",)"
         R"("app_name":"kelm-loom"})"},
        {"{kind: syslog, address: 'h:6514', protocol: tls, framing: newline, facility: '17', app_name: gw,"
         " ca_cert: /etc/ca.pem, Protocol: udp}",
         R"({"kind":"syslog","address":"h:6514","protocol":"tls","framing":"newline","facility":"17",)"
         R"("app_name":"gw","ca_cert":"/etc/ca.pem"})"},
        {"{kind: syslog, address: 'h:514', ca_cert: ~}",
         R"({"kind":"syslog","address":"h:514","protocol":"tcp","framing":"octet_counting","facility":"local0",)"
         R"("app_name":"kelm-loom"})"},
        {"{kind: splunk_hec, url: 'https://hec:8088', token: t}",
         R"({"kind":"splunk_hec","url":"https://hec:8088","token":"t"})"},
        // The collector's optional fields are kept; a key it does not know is not.
        {"{kind: splunk_hec, url: u, token: t, index: main, source: gw, sourcetype: 'kelm:json', channel: c}",
         R"({"kind":"splunk_hec","url":"u","token":"t","index":"main","source":"gw","sourcetype":"kelm:json"})"},
        {"{kind: elastic, url: 'https://es:9200/_bulk'}",
         R"({"kind":"elastic","url":"https://es:9200/_bulk","index":"kelm-loom"})"},
        // Which way of authenticating applies is decided after reading.
        {"{kind: elastic, url: u, index: audit, api_key: k, username: n, password: p, Index: x}",
         R"({"kind":"elastic","url":"u","index":"audit","api_key":"k","username":"n","password":"p"})"},
        {"{kind: webhook, url: 'https://siem/in'}",
         R"({"kind":"webhook","url":"https://siem/in","format":"ndjson","headers":{}})"},
        {"{kind: webhook, url: u, format: json_array, headers: {X-Key: v, Accept: a}, method: PUT}",
         R"({"kind":"webhook","url":"u","format":"json_array","headers":{"Accept":"a","X-Key":"v"}})"},
        {"{kind: webhook, url: u, headers: ~}", R"({"kind":"webhook","url":"u","format":"ndjson","headers":{}})"},
        // `name` and `sources` may stand anywhere among the kind's keys.
        {"{url: u, name: soc, kind: webhook, sources: [logs]}",
         R"({"name":"soc","sources":["logs"],"kind":"webhook","url":"u","format":"ndjson","headers":{}})"},
    };
    for (const auto& c : cases) EXPECT_EQ(sink_json(c.yaml), c.json) << c.yaml;
}

TEST(SiemSinkKinds, RefusesBadKindSettings) {
    struct Case {
        const char* yaml;
        const char* message;
    };
    // The words for `kind` and the enums must match exactly, so TCP, NDJSON, Webhook and
    // octet-counting are refused. A facility number has to be quoted: 16 fails where '17' passes
    // in the table above. A null `index` is refused for elastic, where it is a plain string with a
    // default, whereas a null `ca_cert` passes because that field is optional. A missing key is
    // reported at the sink, a wrong value at the key itself.
    const Case cases[] = {
        {"sinks: [{kind: syslog}]", "sinks[0]: missing field `address`"},
        {"sinks: [{kind: syslog, address: 514}]", "sinks[0].address: invalid type: integer `514`, expected a string"},
        {"sinks: [{kind: syslog, address: 'h:1', protocol: TCP}]",
         "sinks[0].protocol: unknown variant `TCP`, expected one of `udp`, `tcp`, `tls`"},
        {"sinks: [{kind: syslog, address: 'h:1', framing: octet-counting}]",
         "sinks[0].framing: unknown variant `octet-counting`, expected `octet_counting` or `newline`"},
        {"sinks: [{kind: syslog, address: 'h:1', facility: 16}]",
         "sinks[0].facility: invalid type: integer `16`, expected a string"},
        {"sinks: [{kind: syslog, address: 'h:1', address: 'h:2'}]", "sinks[0]: duplicate field `address`"},
        {"sinks: [{kind: splunk_hec, token: t}]", "sinks[0]: missing field `url`"},
        {"sinks: [{kind: splunk_hec, url: u}]", "sinks[0]: missing field `token`"},
        // Both required keys missing: the first in declared order is named.
        {"sinks: [{kind: splunk_hec}]", "sinks[0]: missing field `url`"},
        {"sinks: [{kind: splunk_hec, url: u, token: t, index: 3}]",
         "sinks[0].index: invalid type: integer `3`, expected a string"},
        {"sinks: [{kind: elastic}]", "sinks[0]: missing field `url`"},
        {"sinks: [{kind: elastic, url: u, index: ~}]", "sinks[0].index: invalid type: null, expected a string"},
        {"sinks: [{kind: webhook, url: u, format: NDJSON}]",
         "sinks[0].format: unknown variant `NDJSON`, expected `ndjson` or `json_array`"},
        {"sinks: [{kind: webhook, url: u, headers: [a]}]", "sinks[0].headers: invalid type: sequence, expected a map"},
        {"sinks: [{kind: webhook, url: u, headers: {X-Retry: 3}}]",
         "sinks[0].headers.X-Retry: invalid type: integer `3`, expected a string"},
        {"sinks: [{kind: webhook, url: u}, {kind: Webhook, url: u}]",
         "sinks[1]: unknown variant `Webhook`, expected one of `syslog`, `splunk_hec`, `elastic`, `webhook`"},
    };
    // Each row is read as a full section, so the messages also prove that the path leads through
    // `sinks` and the right index into the kind's own keys.
    for (const auto& c : cases) EXPECT_EQ(yaml_error_without_position<SiemConfig>(c.yaml), c.message) << c.yaml;
}

}  // namespace
}  // namespace kelm::siem
