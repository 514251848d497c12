/*
 * Checks how the YAML section is read into its records: defaults for what is left out, values
 * taken as written, and the exact message for refused input. Good input goes through assurance_of,
 * which hands back the record; bad input goes through yaml_error_without_position, and its message
 * is compared whole.
 */
#include "assurance/assurance_settings.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "core/core_test_support.hpp"

namespace kelm::assurance {
namespace {

using core::test_support::read_yaml;
using core::test_support::yaml_error_without_position;

AssuranceConfig assurance_of(const char* yaml) {
    auto r = read_yaml<AssuranceConfig>(yaml);
    // This expectation is what makes a failed read visible: the fallback below is the default
    // record, which would still compare equal in the defaults test. ASSERT_TRUE would not compile
    // here, because it returns void from a function that has a result.
    EXPECT_TRUE(r) << yaml << ": " << (r ? "" : r.error().with_path());
    return r ? std::move(*r) : AssuranceConfig{};
}

TEST(AssuranceConfig, EmptyAndNullGiveDefaults) {
    // Comparing the text pins the key order too, which follows the record's field list and is not
    // alphabetical.
    EXPECT_EQ(core::write_json_text(AssuranceConfig{}),
              R"({"enabled":true,"timezone":"UTC","shifts":[],"status_poll_secs":30,"sweep_ms":250,)"
              R"("alert_repeat_every":10,"scan_grace_ms":5000,"scanners":[]})");
    // The four inputs are an empty map, a null document, null lists and a key that is not a field.
    // `scanner` is passed over without an error because the field is called `scanners`.
    for (const char* yaml : {"{}", "~", "shifts:\nscanners:\n", "scanner: [{id: x}]\n"})
        EXPECT_EQ(assurance_of(yaml), AssuranceConfig{}) << yaml;
}

TEST(AssuranceConfig, ReadsShiftsAndScanners) {
    const auto a = assurance_of(R"(
enabled: false
timezone: Asia/Jakarta
shifts:
  - {name: morning, start: "06:00", end: "14:00"}
  - {name: night, start: "22:00", end: "06:00"}
status_poll_secs: 0
sweep_ms: 5
alert_repeat_every: 0
scan_grace_ms: 1000
scanners:
  - id: scan-1
    line: L1
    transport: {kind: tcp, host: 10.0.0.9, port: 2001}
    terminator: 13
    max_len: 0
    strip_prefix: "]C1"
  - id: scan-2
    printer: p1
    transport: {kind: serial, path: /dev/ttyUSB1, baud: 115200}
)");
    EXPECT_FALSE(a.enabled);
    EXPECT_EQ(a.timezone, "Asia/Jakarta");
    // The night shift ends before it starts, and the reader keeps both times as given.
    EXPECT_EQ(a.shifts, (std::vector<ShiftConfig>{{"morning", "06:00", "14:00"}, {"night", "22:00", "06:00"}}));
    // Values the validation refuses later read as given.
    EXPECT_EQ(a.status_poll_secs, 0u);
    EXPECT_EQ(a.sweep_ms, 5u);
    EXPECT_EQ(a.alert_repeat_every, 0u);
    ASSERT_EQ(a.scanners.size(), 2u);
    // The values stand in member order: id, printer, line, transport, terminator, max_len,
    // strip_prefix. The written 0 for max_len is kept and not replaced by the default 512.
    EXPECT_EQ(a.scanners[0],
              (ScannerConfig{"scan-1", std::nullopt, "L1", printer::TcpTransport{"10.0.0.9", 2001}, 13, 0, "]C1"}));
    const auto& s2 = a.scanners[1];
    EXPECT_EQ(s2.printer, "p1");
    // scan-2 leaves out terminator and max_len, so the member initialisers 10 and 512 remain.
    EXPECT_EQ(s2.terminator, 10);
    EXPECT_EQ(s2.max_len, 512u);
    EXPECT_EQ(s2.transport, printer::TransportConfig(printer::SerialTransport{"/dev/ttyUSB1", 115200}));
}

TEST(AssuranceConfig, RefusesWrongKindsMissingKeysAndRepeats) {
    struct Case {
        const char* yaml;
        const char* message;
    };
    // A message starts with the path of the faulty value. When several fields are missing, the
    // first in field-list order is named: `{end: '06:00'}` lacks both name and start, and `name`
    // is reported. A null shift reads like an empty one, while a null transport is a type error.
    // 4294967296 and 256 are each one above the largest u32 and u8.
    const Case cases[] = {
        {"enabled: 'false'", "enabled: invalid type: string \"false\", expected a boolean"},
        {"sweep_ms: -5", "sweep_ms: invalid value: integer `-5`, expected u64"},
        {"alert_repeat_every: 4294967296", "alert_repeat_every: invalid value: integer `4294967296`, expected u32"},
        {"timezone: 7", "timezone: invalid type: integer `7`, expected a string"},
        {"shifts: {name: a}", "shifts: invalid type: map, expected a sequence"},
        {"shifts: [{name: a, start: '06:00'}]", "shifts[0]: missing field `end`"},
        {"shifts: [{end: '06:00'}]", "shifts[0]: missing field `name`"},
        {"shifts: [~]", "shifts[0]: missing field `name`"},
        {"shifts: [{name: a, start: 600, end: '14:00'}]",
         "shifts[0].start: invalid type: integer `600`, expected a string"},
        {"scanners: [{id: s, line: l}]", "scanners[0]: missing field `transport`"},
        {"scanners: [{line: l}]", "scanners[0]: missing field `id`"},
        {"scanners: [{id: s, transport: {kind: tcp, host: h, port: 1}, terminator: '\\n'}]",
         "scanners[0].terminator: invalid type: string \"\\n\", expected u8"},
        {"scanners: [{id: s, transport: {kind: tcp, host: h, port: 1}, terminator: 256}]",
         "scanners[0].terminator: invalid value: integer `256`, expected u8"},
        {"scanners: [{id: s, transport: {kind: udp}}]",
         "scanners[0].transport: unknown variant `udp`, expected `tcp` or `serial`"},
        {"scanners: [{id: s, transport: {kind: tcp, host: h}}]", "scanners[0].transport: missing field `port`"},
        {"scanners: [{id: s, transport: ~}]",
         "scanners[0].transport: invalid type: null, expected internally tagged enum TransportConfig"},
        {"timezone: UTC\ntimezone: UTC", "duplicate field `timezone`"},
    };
    for (const auto& c : cases) EXPECT_EQ(yaml_error_without_position<AssuranceConfig>(c.yaml), c.message) << c.yaml;
}

}  // namespace
}  // namespace kelm::assurance
