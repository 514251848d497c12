/*
 * Checks that a machine record reads the same from JSON text, from a parsed JSON value and through
 * the plain-shape shortcut, and pins down where these ways differ. Small helpers turn an input
 * into an error message or a record, so a test states little more than the input and its outcome.
 * Text goes through `decode_record_json`, which takes null floats as NaN and reports a line and
 * column; values go through `deserialize_value`, which does neither. Faults are tables run one row
 * per test, while later tests put both readers' records through the same checks or compare the
 * shortcut with the general reader.
 */
#include <cmath>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/json_text_reader.hpp"
#include "core/json_value_source.hpp"
#include "core/machine_record.hpp"
#include "core/machine_record_fields.hpp"
#include "core/machine_record_plain_read.hpp"
#include "core/record.hpp"

namespace kelm::core {
namespace {

using nlohmann::json;

// Members every valid record needs, to be completed into an object.
const std::string kRequired =
    R"("machine":{"id":"M1"},"source":"modbus","status":{"state":"running"},"timestamp":"2024-05-01T08:00:00Z")";

// The members under test stand first, so their columns do not depend on the length of `kRequired`,
// and the text reader meets their fault before it reaches the required members. `members` must not
// be empty, or the object would begin with a comma.
std::string with(const std::string& members) {
    return "{" + members + "," + kRequired + "}";
}

// A successful read gives a marker string instead of touching an error that is not there. Tables
// can also expect the marker, where one reader accepts what the other refuses.
std::string text_error(const std::string& text) {
    auto r = decode_record_json(text);
    return r ? std::string("<read without error>") : r.error().message;
}

// Text that is not JSON gets its own marker, so a typing slip in a table cannot be taken for a
// message of the record reader.
std::string value_error(const std::string& text) {
    auto v = parse_json_text(text);
    if (!v) return "<not JSON: " + v.error().message + ">";
    auto r = CanonicalMachineData::deserialize_value(*v);
    return r ? std::string("<read without error>") : r.error().message;
}

// Googletest's ASSERT macros return without a value and cannot be used in a function that returns
// a record. The check is therefore an EXPECT, and a failed read hands back a default record so
// that the calling test can go on.
CanonicalMachineData text_value(const std::string& text) {
    auto r = decode_record_json(text);
    EXPECT_TRUE(r.has_value()) << text << ": " << (r ? "" : r.error().message);
    return r ? std::move(*r) : CanonicalMachineData{};
}

// Parsing and reading are checked separately, so the failure output shows whether the text was bad
// JSON or the record was refused.
CanonicalMachineData value_value(const std::string& text) {
    auto v = parse_json_text(text);
    EXPECT_TRUE(v.has_value()) << text;
    if (!v) return {};
    auto r = CanonicalMachineData::deserialize_value(*v);
    EXPECT_TRUE(r.has_value()) << text << ": " << (r ? "" : r.error().message);
    return r ? std::move(*r) : CanonicalMachineData{};
}

// Faults both readers report with the same words; the text reader adds the
// position where it stopped (all inputs are one line).
struct FaultCase {
    std::string input;
    std::string message;
    // Counts from 1. A wrong scalar or an unknown key is reported at its last character, a
    // container of the wrong type at its opening bracket, and a missing field at the closing
    // bracket of its object or array.
    int column;
};

class RecordFaults : public ::testing::TestWithParam<FaultCase> {};

// One expected message serves both readers; the text reader's must equal it plus the position.
// Comparing whole strings also catches a position that slips into the value reader's message.
TEST_P(RecordFaults, BothReadersGiveTheMessageAndTheTextReaderItsPosition) {
    const auto& c = GetParam();
    EXPECT_EQ(value_error(c.input), c.message) << c.input;
    EXPECT_EQ(text_error(c.input), c.message + " at line 1 column " + std::to_string(c.column)) << c.input;
}

// For a short array the length in the message is the index of the first required element that is
// missing, not the number given. `[]` says 1 because element 0, the axes, has a default and
// element 1, the machine, has none. Three elements say 4: the quality at index 3 may be absent,
// the source at index 4 may not.
INSTANTIATE_TEST_SUITE_P(
    MachineRecord, RecordFaults,
    ::testing::Values(
        // The record itself of a wrong kind.
        FaultCase{"5", "invalid type: integer `5`, expected struct Telemetry", 1},
        FaultCase{"-5", "invalid type: integer `-5`, expected struct Telemetry", 2},
        FaultCase{"1.5", "invalid type: floating point `1.5`, expected struct Telemetry", 3},
        FaultCase{"null", "invalid type: null, expected struct Telemetry", 4},
        FaultCase{"true", "invalid type: boolean `true`, expected struct Telemetry", 4},
        FaultCase{R"("M1")", "invalid type: string \"M1\", expected struct Telemetry", 4},
        // Keys outside the nine, case included.
        FaultCase{R"({"value_quality":{}})",
                  "unknown field `value_quality`, expected one of `axes`, `machine`, `metadata`, `quality`, "
                  "`source`, `spindle`, `status`, `timestamp`, `valueQuality`",
                  16},
        FaultCase{R"({"ValueQuality":{}})",
                  "unknown field `ValueQuality`, expected one of `axes`, `machine`, `metadata`, `quality`, "
                  "`source`, `spindle`, `status`, `timestamp`, `valueQuality`",
                  15},
        // Required fields, first missing in declared order.
        FaultCase{"{}", "missing field `machine`", 2},
        FaultCase{R"({"source":"s","status":{"state":"idle"},"timestamp":"2024-05-01T08:00:00Z"})",
                  "missing field `machine`", 75},
        FaultCase{R"({"machine":{"id":"M1"}})", "missing field `source`", 23},
        FaultCase{R"({"machine":{"id":"M1"},"source":"s"})", "missing field `status`", 36},
        FaultCase{R"({"machine":{"id":"M1"},"source":"s","status":{"state":"idle"}})", "missing field `timestamp`", 62},
        // Array form too short: the position of the first missing required field.
        FaultCase{"[]", "invalid length 1, expected struct Telemetry with 9 elements", 2},
        FaultCase{R"([[],{"id":"M1"},{}])", "invalid length 4, expected struct Telemetry with 9 elements", 19},
        FaultCase{R"([[],{"id":"M1"},{},null,"s",null])", "invalid length 6, expected struct Telemetry with 9 elements",
                  33},
        FaultCase{R"([[],{"id":"M1"},{},null,"s",null,{"state":"idle"}])",
                  "invalid length 7, expected struct Telemetry with 9 elements", 50},
        // Wrong JSON types and null for fields that do not take it.
        FaultCase{with(R"("axes":null)"), "invalid type: null, expected a sequence", 12},
        FaultCase{with(R"("axes":{})"), "invalid type: map, expected a sequence", 9},
        FaultCase{with(R"("metadata":null)"), "invalid type: null, expected a map", 16},
        FaultCase{with(R"("metadata":[1])"), "invalid type: sequence, expected a map", 13},
        FaultCase{with(R"("valueQuality":null)"), "invalid type: null, expected a map", 20},
        FaultCase{R"({"source":null})", "invalid type: null, expected a string", 14},
        FaultCase{R"({"source":5})", "invalid type: integer `5`, expected a string", 11},
        FaultCase{R"({"timestamp":null})", "invalid type: null, expected an RFC 3339 formatted date and time string",
                  17},
        FaultCase{R"({"timestamp":1714550400})",
                  "invalid type: integer `1714550400`, expected an RFC 3339 formatted date and time string", 23},
        FaultCase{R"({"machine":null})", "invalid type: null, expected struct MachineRef", 15},
        FaultCase{R"({"machine":"M1"})", "invalid type: string \"M1\", expected struct MachineRef", 15},
        FaultCase{R"({"status":null})", "invalid type: null, expected struct TelemetryStatus", 14},
        FaultCase{with(R"("spindle":7)"), "invalid type: integer `7`, expected struct TelemetrySpindle", 12},
        // Machine reference.
        FaultCase{R"({"machine":{"machine_id":"M1"}})", "unknown field `machine_id`, expected `id` or `name`", 24},
        FaultCase{R"({"machine":{"id":"M1","Name":"x"}})", "unknown field `Name`, expected `id` or `name`", 28},
        FaultCase{R"({"machine":{"name":"n"}})", "missing field `id`", 23},
        FaultCase{R"({"machine":{"id":""}})", "shorter than 1 characters", 19},
        FaultCase{R"({"machine":{"id":7}})", "invalid type: integer `7`, expected a string", 18},
        FaultCase{R"({"machine":{"id":"M1","name":5}})", "invalid type: integer `5`, expected a string", 30},
        FaultCase{R"({"machine":[]})", "invalid length 0, expected struct MachineRef with 2 elements", 13},
        // Quality words, wherever they stand.
        FaultCase{with(R"("quality":"Good")"), "unknown variant `Good`, expected one of `good`, `uncertain`, `bad`",
                  17},
        FaultCase{with(R"("quality":{"bad":1})"), "invalid type: integer `1`, expected unit", 19},
        FaultCase{with(R"("valueQuality":{"spindle.speed":"BAD"})"),
                  "unknown variant `BAD`, expected one of `good`, `uncertain`, `bad`", 38},
        // Timestamps that do not parse: the date parser's message.
        FaultCase{R"({"timestamp":"2024-05-01T08:00:00"})", "premature end of input", 34},
        FaultCase{R"({"timestamp":"2024-05-01T08:00:00Z x"})", "trailing input", 37},
        FaultCase{R"({"timestamp":"2024-13-01T08:00:00Z"})", "input is out of range", 35},
        // An offset that moves the instant out of the years its written
        // form holds: read, it could not be read again once written.
        FaultCase{R"({"timestamp":"9999-12-31T23:59:59-23:59"})", "input is out of range", 40},
        FaultCase{R"({"timestamp":"0000-01-01T00:00:00+00:01"})", "input is out of range", 40},
        FaultCase{R"({"timestamp":"yesterday"})", "input contains invalid characters", 24},
        // Status.
        FaultCase{R"({"status":{"alarm_code":"E1","state":"idle"}})",
                  "unknown field `alarm_code`, expected one of `alarmCode`, `alarmMessage`, `state`", 23},
        FaultCase{R"({"status":{"alarmCode":"E1"}})", "missing field `state`", 28},
        FaultCase{R"({"status":{"state":"Running"}})",
                  "unknown variant `Running`, expected one of `running`, `idle`, `alarm`, `offline`, `unknown`", 28},
        FaultCase{R"({"status":{"state":{"alarm":1}}})", "invalid type: integer `1`, expected unit", 29},
        FaultCase{R"({"status":{"alarmCode":102,"state":"idle"}})", "invalid type: integer `102`, expected a string",
                  26},
        FaultCase{R"({"status":[null,"x"]})", "invalid length 2, expected struct TelemetryStatus with 3 elements", 20},
        // Spindle.
        FaultCase{with(R"("spindle":{"load":40})"), "missing field `speed`", 22},
        FaultCase{with(R"("spindle":{"speed":"8000"})"), "invalid type: string \"8000\", expected f64", 26},
        FaultCase{with(R"("spindle":{"rpm":1})"), "unknown field `rpm`, expected `load` or `speed`", 17},
        FaultCase{with(R"("spindle":[5])"), "invalid length 1, expected struct TelemetrySpindle with 2 elements", 14},
        // Axes.
        FaultCase{with(R"("axes":[{"name":"X","position":1}])"), "missing field `unit`", 34},
        FaultCase{with(R"("axes":[{"name":"X","offset":1}])"),
                  "unknown field `offset`, expected one of `name`, `position`, `unit`", 29},
        FaultCase{with(R"("axes":[5])"), "invalid type: integer `5`, expected struct TelemetryAxesItem", 10},
        FaultCase{with(R"("axes":[[]])"), "invalid length 0, expected struct TelemetryAxesItem with 3 elements", 11},
        FaultCase{with(R"("axes":[["X",1]])"), "invalid length 2, expected struct TelemetryAxesItem with 3 elements",
                  16}));

// Faults the two readers word differently or see differently.
struct SplitCase {
    std::string input;
    // May also be the marker of `text_error` for an input that the text reader accepts.
    std::string text_message;  // with its position
    // Carries no position, because a parsed value no longer knows where in the text it stood.
    std::string value_message;
};

class RecordReaderDifferences : public ::testing::TestWithParam<SplitCase> {};

// Both expectations come from the same input, so a row fails if the readers begin to agree as well
// as when either wording changes.
TEST_P(RecordReaderDifferences, EachReaderGivesItsOwnMessage) {
    const auto& c = GetParam();
    EXPECT_EQ(text_error(c.input), c.text_message) << c.input;
    EXPECT_EQ(value_error(c.input), c.value_message) << c.input;
}

// Key order is the byte order of nlohmann's object map: `axes` comes before `source`, and `Extra`
// before `timestamp` because capitals sort first. For too many elements, the text reader stops at
// the first character of the extra one, while the value reader knows the full count. In the state
// object with two words, it stops at column 31, the end of the first null, without having seen the
// second word.
INSTANTIATE_TEST_SUITE_P(
    MachineRecord, RecordReaderDifferences,
    ::testing::Values(
        // The text reader reports the first fault in document order, the value
        // reader the first in key order.
        SplitCase{R"({"source":5,"axes":null})", "invalid type: integer `5`, expected a string at line 1 column 11",
                  "invalid type: null, expected a sequence"},
        SplitCase{R"({"timestamp":"x","Extra":1})", "input contains invalid characters at line 1 column 16",
                  "unknown field `Extra`, expected one of `axes`, `machine`, `metadata`, `quality`, `source`, "
                  "`spindle`, `status`, `timestamp`, `valueQuality`"},
        // Too many elements.
        SplitCase{R"([[],{"id":"M1"},{},null,"s",null,{"state":"idle"},"2024-05-01T08:00:00Z",{},1])",
                  "trailing characters at line 1 column 77", "invalid length 10, expected fewer elements in array"},
        SplitCase{R"({"status":[null,null,"idle",1]})", "trailing characters at line 1 column 29",
                  "invalid length 4, expected fewer elements in array"},
        SplitCase{R"({"machine":["M1","n","x"]})", "trailing characters at line 1 column 22",
                  "invalid length 3, expected fewer elements in array"},
        SplitCase{with(R"("spindle":[1,2,3])"), "trailing characters at line 1 column 17",
                  "invalid length 3, expected fewer elements in array"},
        // Null where a float is required: the stored text reader takes it for
        // the NaN its writer wrote; the value reader refuses it.
        SplitCase{with(R"("spindle":{"speed":null})"), "<read without error>", "invalid type: null, expected f64"},
        SplitCase{with(R"("axes":[{"name":"X","position":null,"unit":"mm"}])"), "<read without error>",
                  "invalid type: null, expected f64"},
        // State of a shape that is neither a word nor a one-member object.
        SplitCase{R"({"status":{"state":5}})", "expected value at line 1 column 20",
                  "invalid type: integer `5`, expected string or map"},
        SplitCase{R"({"status":{"state":{}}})", "expected value at line 1 column 21",
                  "invalid value: map, expected map with a single key"},
        SplitCase{R"({"status":{"state":{"idle":null,"alarm":null}}})", "expected value at line 1 column 31",
                  "invalid value: map, expected map with a single key"}));

// A parsed value holds one entry per key, so the repetition is gone before the value reader
// starts. Only the text reader can see it.
TEST(MachineRecordRead, RepeatedKeysAreRefusedInTextAndTakeTheLastValueFromAValue) {
    struct Case {
        std::string input;
        std::string message;
    };
    // The column is the closing quote of the second key: in the first row `{"source":"a",` takes
    // 14 characters and the repeated `"source"` ends at 22. That row takes the tail of `kRequired`
    // from `"status"` on and adds the machine by hand, so that the source is the only repeated
    // key.
    const Case cases[] = {
        {R"({"source":"a","source":"b",)" + kRequired.substr(kRequired.find("\"status")) + R"(,"machine":{"id":"M1"}})",
         "duplicate field `source` at line 1 column 22"},
        // A first value of null still counts.
        {R"({"quality":null,"quality":"bad",)" + kRequired + "}", "duplicate field `quality` at line 1 column 25"},
        {R"({"machine":{"id":"M1","id":"M2"}})", "duplicate field `id` at line 1 column 26"},
        {with(R"("spindle":{"speed":1,"speed":2})"), "duplicate field `speed` at line 1 column 29"},
        {R"({"status":{"state":"idle","state":"alarm"}})", "duplicate field `state` at line 1 column 33"},
    };
    for (const auto& c : cases) EXPECT_EQ(text_error(c.input), c.message) << c.input;

    // The same repetition that the text reader refuses above, now in a record that is otherwise
    // complete, so the value reader can accept it and show which source it kept.
    const std::string twice = R"({"source":"a","source":"b","machine":{"id":"M1"},"status":{"state":"idle"},)"
                              R"("timestamp":"2024-05-01T08:00:00Z"})";
    EXPECT_EQ(value_value(twice).source, "b");
    // Metadata and value qualities keep the last value of a repeated key in
    // both readers.
    const std::string inner = with(R"("metadata":{"k":1,"k":{"a":2,"a":3}},"valueQuality":{"p":"good","p":"bad"})");
    // The repetition is tested at two depths: `k` itself, and `a` inside the value of `k`. Keeping
    // the first `k` would give 1 here, and keeping the first `a` would give 2.
    for (const auto& r : {text_value(inner), value_value(inner)}) {
        EXPECT_EQ(r.metadata.at("k"), json::parse(R"({"a":3})"));
        EXPECT_EQ(r.value_quality.at("p"), DataQuality::bad);
    }
}

// Whitespace around the record is allowed, anything else after it is not. These checks cover both
// the record reader and the closing `finish` call in `decode_record_json`.
TEST(MachineRecordRead, TextSyntaxAroundTheRecord) {
    // This is 105 characters long, 103 of them from `kRequired`, so in the check for trailing text
    // below the `x` after a space stands at column 107.
    const std::string minimal = "{" + kRequired + "}";
    EXPECT_EQ(text_value(" \n\t" + minimal + "\r\n ").source, "modbus");
    EXPECT_EQ(text_error(minimal + " x"), "trailing characters at line 1 column 107");
    EXPECT_EQ(text_error(minimal + "\n{}"), "trailing characters at line 2 column 1");
    // A trailing comma is reported at the bracket that follows it. The opening part takes 11
    // characters and `kRequired` 103, which puts the comma at 115 and the brace at 116.
    EXPECT_EQ(text_error(R"({"axes":[],)" + kRequired + ",}"), "trailing comma at line 1 column 116");
    // The same rule inside an array: the axis ends at column 46, the comma is at 47 and the
    // bracket at 48.
    EXPECT_EQ(text_error(R"({"axes":[{"name":"X","position":1,"unit":"mm"},],)" + kRequired + "}"),
              "trailing comma at line 1 column 48");
    EXPECT_EQ(text_error("{\n\"source\": 5\n}"), "invalid type: integer `5`, expected a string at line 2 column 11");
}

// The record is level 1 and `metadata` level 2: arrays inside it reach
// level 127 with 125 of them, as deep as outside JSON may come. A stored
// record may be deeper (one read from XML), and reads back all the same.
TEST(MachineRecordRead, StoredRecordsReadBackAtAnyNesting) {
    // Builds nested empty arrays by writing all the opening brackets and then as many closing
    // ones. The count given is the number of arrays, without the two levels of the record and its
    // metadata.
    auto nested = [](int arrays) {
        return with(R"("metadata":{"deep":)" + std::string(arrays, '[') + std::string(arrays, ']') + "}");
    };
    // 125 is the deepest that the first pass takes, 126 the first to need the second read from a
    // parsed value, and 512 lies far beyond the bound.
    for (const int arrays : {125, 126, 512}) {
        auto ok = decode_record_json(nested(arrays));
        ASSERT_TRUE(ok.has_value()) << arrays << ": " << ok.error().message;
        json expect = json::array();
        // `expect` already is one empty array, so it is wrapped one time fewer than the count: 124
        // times for 125 arrays. `json::array` makes the wrapping explicit, where plain braces
        // could be taken for a copy.
        for (int i = 1; i < arrays; ++i) expect = json::array({expect});
        EXPECT_EQ(ok->metadata.at("deep"), expect) << arrays;
    }
    // What is wrong besides stays wrong past the bound.
    EXPECT_FALSE(decode_record_json(with(R"("metadata":{"deep":)" + std::string(130, '[') + "}")));
}

// Null stands for absent in each optional member of the record, its machine and its status. The
// alarm message is an empty string on purpose, to show that empty and absent stay different.
TEST(MachineRecordRead, NullReadsAsAbsentOnlyForOptionals) {
    const std::string record =
        R"({"quality":null,"spindle":null,"machine":{"id":"M9","name":null},"source":"s",)"
        R"("status":{"alarmCode":null,"alarmMessage":"","state":"idle"},"timestamp":"2024-05-01T08:00:00Z"})";
    // Both readers' records go through the same checks, the encoding included, so a difference
    // between the readers fails here.
    for (const auto& r : {text_value(record), value_value(record)}) {
        EXPECT_FALSE(r.quality.has_value());
        EXPECT_FALSE(r.spindle.has_value());
        EXPECT_FALSE(r.machine.name.has_value());
        EXPECT_FALSE(r.status.alarm_code.has_value());
        // An ASSERT, because the next line dereferences the optional.
        ASSERT_TRUE(r.status.alarm_message.has_value());
        EXPECT_EQ(*r.status.alarm_message, "");
        // Writing drops the nulls: absent optionals leave no key, while the empty alarm message is
        // kept as `""`. Members come out in key order, not in the order of the input.
        EXPECT_EQ(encode_record_json(r).value(),
                  R"({"machine":{"id":"M9"},"source":"s","status":{"alarmMessage":"","state":"idle"},)"
                  R"("timestamp":"2024-05-01T08:00:00Z"})");
    }
}

// A word may come as a plain string or as an object with that word as its one key and null as its
// value. The plain-shape reader takes only the string, so for a value the object rows exercise the
// general reader behind it.
TEST(MachineRecordRead, QualityWordForms) {
    struct Case {
        std::string word;
        DataQuality quality;
    };
    const Case cases[] = {
        {R"("good")", DataQuality::good},        {R"("uncertain")", DataQuality::uncertain},
        {R"("bad")", DataQuality::bad},          {R"({"bad":null})", DataQuality::bad},
        {R"({"good":null})", DataQuality::good}, {R"({"uncertain":null})", DataQuality::uncertain},
    };
    for (const auto& c : cases) {
        // The same form is put in both places where a quality can stand, the record's own and one
        // entry of the value qualities.
        const std::string text =
            with(R"("quality":)" + c.word + R"(,"valueQuality":{"axis.X.position":)" + c.word + "}");
        for (const auto& r : {text_value(text), value_value(text)}) {
            EXPECT_EQ(r.quality, c.quality) << c.word;
            EXPECT_EQ(r.value_quality.at("axis.X.position"), c.quality) << c.word;
        }
    }
    // The object form is never written back.
    EXPECT_EQ(encode_record_json(value_value(with(R"("quality":{"bad":null})"))).value().find("{\"bad\""),
              std::string::npos);
}

// A record may come as an array of its members in declared order, and so may its parts:
// `["X",1.5,"mm"]` is an axis with name, position and unit, and `[null,1200]` a spindle with load
// and speed. Trailing members that have a default may be left out.
TEST(MachineRecordRead, ArrayForms) {
    // Eight elements: `valueQuality` takes its default.
    const std::string eight =
        R"([[["X",1.5,"mm"]],["M1"],{"a":1},"good","modbus",[null,1200],[null,null,"idle"],"2024-05-01T08:00:00Z"])";
    for (const auto& r : {text_value(eight), value_value(eight)}) {
        // An ASSERT, so that a wrong count ends the test before the first axis is indexed.
        ASSERT_EQ(r.axes.size(), 1u);
        EXPECT_EQ(r.axes[0], (TelemetryAxesItem{"X", 1.5, "mm"}));
        // `["M1"]` has one of two elements; the name at the end is optional and reads as absent.
        EXPECT_EQ(r.machine, (MachineRef{"M1", std::nullopt}));
        EXPECT_EQ(r.quality, DataQuality::good);
        ASSERT_TRUE(r.spindle.has_value());
        EXPECT_EQ(r.spindle->speed, 1200.0);
        EXPECT_EQ(r.status.state, RunState::idle);
        EXPECT_TRUE(r.value_quality.empty());
    }
    // A null load is no load for a value; stored text took it for NaN.
    EXPECT_FALSE(value_value(eight).spindle->load.has_value());
    // The fallback of 0.0 makes an absent load fail this check too: only a load that is present
    // and NaN passes. It stands outside the loop because the two readers differ here.
    EXPECT_TRUE(std::isnan(text_value(eight).spindle->load.value_or(0.0)));
    // All nine members are given, so the last one is read instead of defaulted. The machine also
    // has its second element, the name.
    const std::string nine = R"([[],["M1","Lathe"],{},null,"s",null,{"state":"alarm"},"2024-05-01T08:00:00Z",)"
                             R"({"spindle.speed":"bad"}])";
    for (const auto& r : {text_value(nine), value_value(nine)}) {
        EXPECT_EQ(r.machine.name, "Lathe");
        EXPECT_EQ(r.value_quality.at("spindle.speed"), DataQuality::bad);
    }
}

// Each row goes through both readers and is compared as seconds and nanoseconds, so an offset that
// is applied wrongly shows up even if the text looks plausible.
TEST(MachineRecordRead, TimestampsReadLenientlyIntoUtc) {
    struct Case {
        std::string text;
        std::int64_t seconds;
        // The fraction of the second in billionths: `.5` is 500000000, and the ten digits of
        // `.1234567891` come out as the nine of 123456789.
        std::uint32_t nanos;
    };
    // All rows name this one instant. With `+02:00`, 10:00 is two hours ahead of UTC and gives
    // 08:00; with `-0230`, 05:30 is two and a half hours behind and gives 08:00 as well. The other
    // rows vary the separator, the case and spelling of the zone, and trailing spaces.
    const std::int64_t at8 = 1714550400;  // 2024-05-01T08:00:00Z
    const Case cases[] = {
        {"2024-05-01T08:00:00Z", at8, 0},           {"2024-05-01 10:00:00+02:00", at8, 0},
        {"2024-05-01t08:00:00z", at8, 0},           {"2024-05-01T08:00:00 utc", at8, 0},
        {"2024-05-01T05:30:00-0230", at8, 0},       {"2024-05-01T08:00:00.1234567891Z", at8, 123456789},
        {"2024-05-01T08:00:00.5Z", at8, 500000000}, {"2024-05-01T08:00:00Z  ", at8, 0},
    };
    for (const auto& c : cases) {
        const std::string text =
            R"({"machine":{"id":"M1"},"source":"s","status":{"state":"idle"},"timestamp":")" + c.text + R"("})";
        for (const auto& r : {text_value(text), value_value(text)}) {
            EXPECT_EQ(r.timestamp.seconds, c.seconds) << c.text;
            EXPECT_EQ(r.timestamp.nanos, c.nanos) << c.text;
        }
    }
}

// Fields declared as floats widen an integer, while metadata must keep the kind of number it was
// given, since it is written back as it came.
TEST(MachineRecordRead, IntegersReadAsFloatsAndMetadataKeepsNumberKinds) {
    const auto r =
        value_value(with(R"("spindle":{"speed":8000},"metadata":{"i":-3,"u":18446744073709551615,"f":1.0})"));
    ASSERT_TRUE(r.spindle.has_value());
    EXPECT_EQ(r.spindle->speed, 8000.0);
    // In nlohmann `is_number_integer` is true for unsigned numbers as well, so this shows only
    // that -3 did not become a float. The unsigned check on the next line is the narrower one.
    EXPECT_TRUE(r.metadata.at("i").is_number_integer());
    EXPECT_TRUE(r.metadata.at("u").is_number_unsigned());
    EXPECT_TRUE(r.metadata.at("f").is_number_float());
    // 18446744073709551615 is the largest unsigned 64-bit number; through a double it would lose
    // its last digits. The float keeps its `.0`, so it reads back as a float. Keys are in map
    // order: `f`, `i`, `u`.
    EXPECT_NE(encode_record_json(r).value().find(R"("metadata":{"f":1.0,"i":-3,"u":18446744073709551615})"),
              std::string::npos);
}

TEST(MachineRecordRead, OwnedValueReaderAgreesWithTheBorrowingOne) {
    const std::string good = with(R"("axes":[{"name":"X","position":2.5,"unit":"mm"}],"metadata":{"k":"v"})");
    // The parsed value is a temporary, so the reader may take its contents.
    auto owned = CanonicalMachineData::deserialize_value_owned(json::parse(good));
    ASSERT_TRUE(owned.has_value());
    EXPECT_EQ(*owned, value_value(good));
    // The plain reader declines an empty id, so this value passes through the move into the owning
    // source. The message must be the one the borrowing reader gives, although the source, the
    // status and the timestamp are missing too.
    auto bad = CanonicalMachineData::deserialize_value_owned(json::parse(R"({"machine":{"id":""}})"));
    ASSERT_FALSE(bad.has_value());
    EXPECT_EQ(bad.error().message, "shorter than 1 characters");
}

// Uses `deserialize_json_str` on a text source, the way a record is read as one part of a larger
// text. Here the error must also carry a path from the record's root to the value at fault.
TEST(MachineRecordRead, NestedRecordInALargerTextReportsItsPath) {
    struct Case {
        std::string text;
        std::string message;  // empty: reads
        // Empty when the fault is the record itself, as in the row with `5`. Members are joined by
        // dots and array elements are given by index from 0.
        std::string path;
        // Tells a null, which reads without error as no record, from a real record. It has no
        // meaning in rows that expect a message.
        bool present;
    };
    // In the row with two axes the first ends at column 46 and the null of the second at 74, with
    // the path `axes[1].position`. The same null is accepted by `decode_record_json`. For the word
    // `bogus` the path stops at the state, and column 28 is the colon after the word.
    const Case cases[] = {
        {"null", "", "", false},
        {"{" + kRequired + "}", "", "", true},
        {R"({"machine":{"id":""}})", "shorter than 1 characters at line 1 column 19", "machine.id", false},
        {with(R"("axes":[{"name":"X","position":1,"unit":"mm"},{"name":"Y","position":null,"unit":"mm"}])"),
         "invalid type: null, expected f64 at line 1 column 74", "axes[1].position", false},
        {"5", "invalid type: integer `5`, expected struct Telemetry at line 1 column 1", "", false},
        // A state object's value stands under its word; a wrong word is the state's own fault.
        {R"({"status":{"state":{"alarm":1}}})", "invalid type: integer `1`, expected unit at line 1 column 29",
         "status.state.alarm", false},
        {R"({"status":{"state":{"bogus":null}}})",
         "unknown variant `bogus`, expected one of `running`, `idle`, `alarm`, `offline`, `unknown` at line 1 "
         "column 28",
         "status.state", false},
    };
    for (const auto& c : cases) {
        // Built without the setting that takes null floats as NaN, which is why a null position is
        // a fault in this test.
        JsonTextSource src(c.text);
        auto r = CanonicalMachineData::deserialize_json_str(src);
        if (c.message.empty()) {
            ASSERT_TRUE(r.has_value()) << c.text << ": " << r.error().message;
            EXPECT_EQ(r->has_value(), c.present) << c.text;
        } else {
            ASSERT_FALSE(r.has_value()) << c.text;
            EXPECT_EQ(r.error().message, c.message);
            EXPECT_EQ(r.error().path, c.path);
        }
    }
}

// ---- The plain-shape reader behind deserialize_value ----

Result<CanonicalMachineData> general_read(const json& value) {
    JsonValueSource src(value);
    return read<CanonicalMachineData>(src);
}

struct PlainCase {
    // Becomes part of the test's name, so it must be unique in the table and use only letters,
    // digits and underscores.
    std::string name;
    std::string input;
    bool plain_reads;  // whether the plain reader takes the value itself
};

class PlainRecordRead : public ::testing::TestWithParam<PlainCase> {};

// The plain reader may leave any value to the general one, but where it gives
// a record it must be the general reader's, and it must never accept a value
// the general reader refuses.
TEST_P(PlainRecordRead, GivesTheGeneralReadersRecordOrLeavesTheValue) {
    const json value = json::parse(GetParam().input);
    const auto general = general_read(value);
    const auto plain = read_plain_record_value(value, false);
    // Checked for declined values too, so that a shape which quietly stops being read directly
    // fails here, although `deserialize_value` would still give the right record.
    EXPECT_EQ(plain.has_value(), GetParam().plain_reads) << GetParam().input;
    // A declined value needs no comparison: the general reader may accept it, as with an axis in
    // array form, or refuse it.
    if (!plain) return;
    // Guards the dereference below and fails if the plain reader accepted something the general
    // reader refuses.
    ASSERT_TRUE(general.has_value()) << GetParam().input << ": " << general.error().message;
    EXPECT_EQ(*plain, *general) << GetParam().input;
}

// Accepted rows cover the optional members and number kinds; each declined row departs from the
// plain shape in a way the plain reader must notice. Missing members are found by bit masks:
// without a source the bits are 1, 4 and 8, which make 13 and not 15, and an axis without a unit
// has 1 and 2, which make 3 and not 7.
INSTANTIATE_TEST_SUITE_P(
    Shapes, PlainRecordRead,
    ::testing::Values(
        PlainCase{"required_only", "{" + kRequired + "}", true},
        PlainCase{"every_member",
                  with(R"("axes":[{"name":"X","position":1.5,"unit":"mm"},{"unit":"deg","position":-2,"name":"A"}],)"
                       R"("metadata":{"temp":21.5,"n":3,"big":18446744073709551615,"o":{"a":[1,null]}},)"
                       R"("quality":"uncertain","spindle":{"speed":1200,"load":35.5},)"
                       R"("valueQuality":{"spindle.speed":"bad","axis.X.position":"good"})"),
                  true},
        PlainCase{"machine_name_and_alarm_texts",
                  R"({"machine":{"id":"M1","name":"Press"},"source":"s","timestamp":"2024-05-01T08:00:00Z",)"
                  R"("status":{"state":"alarm","alarmCode":"E1","alarmMessage":"hot"}})",
                  true},
        PlainCase{"nulls_for_optionals",
                  R"({"machine":{"id":"M1","name":null},"source":"s","timestamp":"2024-05-01T08:00:00Z",)"
                  R"("status":{"state":"idle","alarmCode":null,"alarmMessage":null},)"
                  R"("quality":null,"spindle":null})",
                  true},
        PlainCase{"spindle_load_null", with(R"("spindle":{"speed":0,"load":null})"), true},
        PlainCase{"integer_floats_widen",
                  with(R"("spindle":{"speed":-7},"axes":[{"name":"X","position":18446744073709551615,"unit":"mm"}])"),
                  true},
        PlainCase{"empty_containers", with(R"("axes":[],"metadata":{},"valueQuality":{})"), true},
        PlainCase{"lenient_time", R"({"machine":{"id":"M1"},"source":"s","status":{"state":"running"},)"
                                  R"("timestamp":"2024-05-01 10:00:00.123456789123+02:00"})",
                  true},
        // Reserved keys are unknown to the record itself.
        PlainCase{"reserved_key", with(R"("_trace":{"id":1})"), false},
        PlainCase{"unknown_key", with(R"("extra":1)"), false},
        PlainCase{"unknown_nested_key", with(R"("spindle":{"speed":1,"rpm":2})"), false},
        PlainCase{"unknown_axis_key", with(R"("axes":[{"name":"X","position":1,"unit":"mm","z":0}])"), false},
        PlainCase{"axis_missing_unit", with(R"("axes":[{"name":"X","position":1}])"), false},
        PlainCase{"axis_array_form", with(R"("axes":[["X",1,"mm"]])"), false},
        PlainCase{"record_array_form", R"([[],{"id":"M1"}])", false},
        PlainCase{"spindle_without_speed", with(R"("spindle":{"load":1})"), false},
        PlainCase{"speed_as_text", with(R"("spindle":{"speed":"1"})"), false},
        PlainCase{"axes_null", with(R"("axes":null)"), false},
        PlainCase{"metadata_null", with(R"("metadata":null)"), false},
        PlainCase{"empty_machine_id", R"({"machine":{"id":""},"source":"s","status":{"state":"running"},)"
                                      R"("timestamp":"2024-05-01T08:00:00Z"})",
                  false},
        PlainCase{"missing_source", R"({"machine":{"id":"M1"},"status":{"state":"running"},)"
                                    R"("timestamp":"2024-05-01T08:00:00Z"})",
                  false},
        PlainCase{"missing_state", R"({"machine":{"id":"M1"},"source":"s","status":{},)"
                                   R"("timestamp":"2024-05-01T08:00:00Z"})",
                  false},
        PlainCase{"word_of_another_case", with(R"("quality":"Good")"), false},
        PlainCase{"word_as_one_member_object", with(R"("quality":{"good":null})"), false},
        PlainCase{"bad_value_quality_word", with(R"("valueQuality":{"a":"fine"})"), false},
        PlainCase{"time_that_does_not_read", R"({"machine":{"id":"M1"},"source":"s","status":{"state":"running"},)"
                                             R"("timestamp":"yesterday"})",
                  false},
        PlainCase{"not_an_object", R"("record")", false}),
    [](const auto& info) { return info.param.name; });

// Skipping reserved keys while reading must give the same record as stripping them first and
// reading the rest.
TEST(MachineRecordRead, ThePlainReaderPassesOverReservedKeysWhenAsked) {
    // The key `_` alone counts as reserved too, because only the first character is looked at.
    const json value = json::parse(with(R"("_trace":{"id":1},"_":0)"));
    const auto plain = read_plain_record_value(value, true);
    ASSERT_TRUE(plain.has_value());
    const auto stripped = strip_reserved_keys(value);
    // Were this empty, nothing would have been stripped and the comparison below would have no
    // value to read.
    ASSERT_TRUE(stripped.has_value());
    EXPECT_EQ(*plain, general_read(*stripped).value());
    // The public entry point must agree as well, whichever of its two ways it takes.
    EXPECT_EQ(CanonicalMachineData::deserialize_unreserved(value).value(), *plain);
    // Left out only at the top: a reserved key inside a part is still unknown there.
    EXPECT_FALSE(read_plain_record_value(json::parse(with(R"("spindle":{"speed":1,"_x":2})")), true).has_value());
    // The plain reader declines the nested `_x`, and stripping does not reach it either, so the
    // general reader refuses it by name as a member the spindle does not have.
    EXPECT_EQ(CanonicalMachineData::deserialize_unreserved(json::parse(with(R"("spindle":{"speed":1,"_x":2})")))
                  .error()
                  .message,
              "unknown field `_x`, expected `load` or `speed`");
}

}  // namespace
}  // namespace kelm::core
