/*
 * Pins down the exact text and JSON value that a machine record is written as, and what its
 * readers make of them. Many tests start from a minimal record, change the part under test and
 * search the encoded text for the expected fragment. The JSON value is held against the parsed
 * text, and some texts are decoded again to compare with the record. The last tests check the
 * words for states and the ranking of qualities without building a record.
 */
#include <cmath>
#include <limits>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/json_text_reader.hpp"
#include "core/json_value.hpp"
#include "core/machine_record.hpp"

namespace kelm::core {
namespace {

using nlohmann::json;

constexpr std::int64_t kMay1At8 = 1714550400;  // 2024-05-01T08:00:00Z

// Sets only machine id, source, state and timestamp; the other fields keep their empty or absent
// defaults, so a test can add just the one it is about.
CanonicalMachineData minimal() {
    CanonicalMachineData r;
    r.machine.id = "M1";
    r.source = "modbus";
    r.status.state = RunState::running;
    r.timestamp = Instant{kMay1At8, 0};
    return r;
}

CanonicalMachineData full() {
    CanonicalMachineData r = minimal();
    r.axes = {{"X", 12.5, "mm"}, {"Y", -0.25, "mm"}};
    r.machine.name = "Lathe 1";
    r.metadata.emplace("program", "O1000");
    r.quality = DataQuality::uncertain;
    r.spindle = TelemetrySpindle{41.5, 8000.0};
    // Replaces the whole status, including the running state set by minimal(); the order is alarm
    // code, alarm message, state.
    r.status = {"E102", "spindle overload", RunState::alarm};
    r.value_quality.emplace("spindle.load", DataQuality::bad);
    return r;
}

// Uses EXPECT because ASSERT returns without a value and can't stand in a function that returns a
// string. On failure the empty text lets the caller's search fail too, without reading a missing
// result.
std::string encoded(const CanonicalMachineData& r) {
    auto text = encode_record_json(r);
    EXPECT_TRUE(text.has_value());
    return text ? *text : std::string();
}

// Compares the whole text, so an empty "axes":[] or a null name would fail the test.
TEST(MachineRecordWrite, MinimalRecordLeavesOutEveryEmptyOrAbsentField) {
    EXPECT_EQ(encoded(minimal()), R"({"machine":{"id":"M1"},"source":"modbus","status":{"state":"running"},)"
                                  R"("timestamp":"2024-05-01T08:00:00Z"})");
}

// The declared order is also the byte order of the member names, which is how nlohmann sorts an
// object, so text and JSON value list members alike.
TEST(MachineRecordWrite, EveryFieldSetInDeclaredOrder) {
    EXPECT_EQ(encoded(full()),
              R"({"axes":[{"name":"X","position":12.5,"unit":"mm"},{"name":"Y","position":-0.25,"unit":"mm"}],)"
              R"("machine":{"id":"M1","name":"Lathe 1"},"metadata":{"program":"O1000"},"quality":"uncertain",)"
              R"("source":"modbus","spindle":{"load":41.5,"speed":8000.0},)"
              R"("status":{"alarmCode":"E102","alarmMessage":"spindle overload","state":"alarm"},)"
              R"("timestamp":"2024-05-01T08:00:00Z","valueQuality":{"spindle.load":"bad"}})");
}

// The writer neither clears the buffer nor adds a separator, so a caller that builds a batch puts
// in its own line breaks.
TEST(MachineRecordWrite, AppendsAfterWhatTheBufferHolds) {
    std::string batch = "x\n";
    ASSERT_TRUE(append_record_json(batch, minimal()).has_value());
    EXPECT_EQ(batch, "x\n" + encoded(minimal()));
}

// Bytes are compared, not letters: B is 0x42, a is 0x61 and é starts with 0xc3, so they come out
// as B, a, b, é whatever the order of insertion. Members of a nested object are sorted too.
TEST(MachineRecordWrite, MetadataAndValueQualityInKeyByteOrder) {
    auto r = minimal();
    r.metadata.emplace("b", 1);
    r.metadata.emplace("a", json::parse(R"({"z":true,"y":null})"));
    r.metadata.emplace("\xc3\xa9", 0.5);
    r.metadata.emplace("B", json::array());
    r.value_quality.emplace("spindle.speed", DataQuality::bad);
    r.value_quality.emplace("axis.X.position", DataQuality::uncertain);
    const std::string text = encoded(r);
    EXPECT_NE(text.find(R"("metadata":{"B":[],"a":{"y":null,"z":true},"b":1,"é":0.5})"), std::string::npos) << text;
    EXPECT_NE(text.find(R"("valueQuality":{"axis.X.position":"uncertain","spindle.speed":"bad"})"), std::string::npos)
        << text;
}

// The fraction takes no digits, or the shortest of three, six or nine that loses nothing:
// 500000000 gives .500, 123456000 gives .123456, and a single nanosecond needs all nine.
TEST(MachineRecordWrite, TimestampFractions) {
    struct Case {
        Instant t;
        std::string text;
    };
    const Case cases[] = {
        {{kMay1At8, 0}, "2024-05-01T08:00:00Z"},
        {{kMay1At8, 500000000}, "2024-05-01T08:00:00.500Z"},
        {{kMay1At8, 123456000}, "2024-05-01T08:00:00.123456Z"},
        {{kMay1At8, 1}, "2024-05-01T08:00:00.000000001Z"},
        {{kMay1At8, 123456789}, "2024-05-01T08:00:00.123456789Z"},
        // A leap second is carried as a nanosecond part above one second.
        {{1483228799, 1000000000}, "2016-12-31T23:59:60Z"},
        {{253402300799, 999999999}, "9999-12-31T23:59:59.999999999Z"},
        {{-62167219200, 0}, "0000-01-01T00:00:00Z"},
    };
    for (const auto& c : cases) {
        auto r = minimal();
        r.timestamp = c.t;
        const std::string text = encoded(r);
        EXPECT_NE(text.find("\"timestamp\":\"" + c.text + "\""), std::string::npos) << text;
        auto back = decode_record_json(text);
        ASSERT_TRUE(back.has_value()) << text << ": " << back.error().message;
        // The leap second must come back as the same pair, with nanos of 1000000000, and not as
        // the first second of 2017.
        EXPECT_EQ(back->timestamp, c.t) << c.text;
    }
}

// Years outside 0..9999 carry a sign; the lenient reader takes four-digit
// years only, so such records are written but do not read back.
TEST(MachineRecordWrite, YearsOutsideFourDigitsAreSigned) {
    struct Case {
        std::int64_t seconds;
        std::string text;
    };
    // The first case is 365 days before the start of year 0; the second is one second past the
    // last whole second of year 9999.
    const Case cases[] = {{-62198755200, "-0001-01-01T00:00:00Z"}, {253402300800, "+10000-01-01T00:00:00Z"}};
    for (const auto& c : cases) {
        auto r = minimal();
        r.timestamp = Instant{c.seconds, 0};
        const std::string text = encoded(r);
        EXPECT_NE(text.find("\"timestamp\":\"" + c.text + "\""), std::string::npos) << text;
        EXPECT_FALSE(decode_record_json(text).has_value()) << text;
    }
}

// The writer uses the fewest digits that read back as the same double. Whole values written out in
// full keep .0, and very large or small ones take an exponent: 1e15 is still written out, 1e16 is
// not; 0.00001 is, 1.5e-7 is not.
TEST(MachineRecordWrite, FloatsByTheShortestRoundTripRule) {
    struct Case {
        double v;
        std::string text;
    };
    const Case cases[] = {
        {8000.0, "8000.0"},           {12.5, "12.5"},  {0.0, "0.0"},       {-0.0, "-0.0"},
        {0.00001, "0.00001"},         {1e16, "1e+16"}, {1.5e-7, "1.5e-7"}, {5e-324, "5e-324"},
        {1e15, "1000000000000000.0"}, {0.1, "0.1"},
    };
    for (const auto& c : cases) {
        auto r = minimal();
        r.axes = {{"X", c.v, "mm"}};
        // The comma closes the number: without it 0.0 would also match the start of 0.00001.
        EXPECT_NE(encoded(r).find(R"("position":)" + c.text + ","), std::string::npos) << c.text;
        EXPECT_EQ(decode_record_json(encoded(r)).value().axes.at(0).position, c.v) << c.text;
        // EXPECT_EQ can't tell -0.0 from 0.0, so the sign is compared by itself.
        EXPECT_EQ(std::signbit(decode_record_json(encoded(r)).value().axes.at(0).position), std::signbit(c.v));
    }
}

TEST(MachineRecordWrite, TextEscaping) {
    auto r = minimal();
    r.source = "a\"b\\c/\b\t\n\f\r\x01\x1f\x7f\xc3\xa9";
    EXPECT_NE(encoded(r).find(R"("source":"a\"b\\c/\b\t\n\f\r\u0001\u001f)"
                              "\x7f\xc3\xa9\""),
              std::string::npos)
        << encoded(r);
}

// JSON has no NaN or infinity, so all of them become null, and which one it was is lost.
TEST(MachineRecordWrite, NonFiniteFloatsAreWrittenAsNull) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    auto r = minimal();
    r.axes = {{"X", nan, "mm"}, {"Y", -inf, "mm"}};
    r.spindle = TelemetrySpindle{inf, nan};
    const std::string text = encoded(r);
    EXPECT_NE(
        text.find(R"("axes":[{"name":"X","position":null,"unit":"mm"},{"name":"Y","position":null,"unit":"mm"}])"),
        std::string::npos)
        << text;
    EXPECT_NE(text.find(R"("spindle":{"load":null,"speed":null})"), std::string::npos) << text;
    // The value must hold null itself; a NaN float would only turn into null when dumped and would
    // not equal null here.
    EXPECT_EQ(record_to_json_value(r)["spindle"], json::parse(R"({"load":null,"speed":null})"));
}

// The service's own stored text stays readable when a float was not finite:
// null there reads back as NaN. Every other reader keeps refusing it.
TEST(MachineRecordWrite, StoredNonFiniteFloatsReadBackAsNaN) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    auto r = minimal();
    r.axes = {{"X", nan, "mm"}, {"Y", 2.0, "mm"}};
    r.spindle = TelemetrySpindle{std::numeric_limits<double>::infinity(), nan};
    r.metadata.emplace("m", nullptr);
    const std::string text = encoded(r);

    auto back = decode_record_json(text);
    ASSERT_TRUE(back.has_value()) << back.error().message;
    ASSERT_EQ(back->axes.size(), 2u);
    EXPECT_TRUE(std::isnan(back->axes[0].position));
    EXPECT_EQ(back->axes[1].position, 2.0);
    ASSERT_TRUE(back->spindle.has_value());
    EXPECT_TRUE(std::isnan(back->spindle->speed));
    // load is optional, so a null could be taken for an absent load; it has to come back as
    // present, and the infinity as NaN.
    ASSERT_TRUE(back->spindle->load.has_value());
    EXPECT_TRUE(std::isnan(*back->spindle->load));
    // Null elsewhere keeps its meaning.
    EXPECT_TRUE(back->metadata.at("m").is_null());
    // NaN never equals itself, so comparing the records would fail; writing NaN as null again
    // gives the same text.
    EXPECT_EQ(encoded(*back), text);

    // The array forms of the float records take it too.
    auto arrays = decode_record_json(R"({"axes":[["X",null,"mm"]],"spindle":[null,null],)"
                                     R"("machine":{"id":"M1"},"source":"s","status":{"state":"idle"},)"
                                     R"("timestamp":"2024-05-01T08:00:00Z"})");
    ASSERT_TRUE(arrays.has_value()) << arrays.error().message;
    EXPECT_TRUE(std::isnan(arrays->axes[0].position));
    EXPECT_TRUE(std::isnan(arrays->spindle->speed));
    EXPECT_TRUE(std::isnan(*arrays->spindle->load));

    auto value = parse_json_text(text);
    ASSERT_TRUE(value.has_value());
    auto refused = CanonicalMachineData::deserialize_value(*value);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().message, "invalid type: null, expected f64");
    EXPECT_EQ(CanonicalMachineData::deserialize_value_owned(json(*value)).error().message,
              "invalid type: null, expected f64");
    JsonTextSource nested(text);
    // Columns count from 1 and point at the last character read: the text up to and including
    // "position": takes 32, so null ends at 36.
    EXPECT_EQ(CanonicalMachineData::deserialize_json_str(nested).error().message,
              "invalid type: null, expected f64 at line 1 column 36");
    EXPECT_EQ(CanonicalMachineData::from_value(*value).error().message,
              "value is not valid CanonicalMachineData: invalid type: null, expected f64");
    // Still not a wrong-typed value in disguise: a string stays refused.
    EXPECT_EQ(decode_record_json(R"({"spindle":{"speed":"x"}})").error().message,
              "invalid type: string \"x\", expected f64 at line 1 column 23");
}

TEST(MachineRecordWrite, JsonValueHasTheTextsMembersAndOmissions) {
    for (const auto& r : {minimal(), full()}) {
        auto parsed = parse_json_text(encoded(r));
        ASSERT_TRUE(parsed.has_value());
        EXPECT_TRUE(json_equal(record_to_json_value(r), *parsed)) << record_to_json_value(r).dump();
    }
    // Floats stay floats in the value, integral ones included.
    auto r = full();
    // nlohmann treats 8000 and 8000.0 as equal, so the type needs its own check.
    EXPECT_TRUE(record_to_json_value(r)["spindle"]["speed"].is_number_float());
}

// Comparing the full list of names catches an extra member as well as a missing one. items() walks
// the object in its stored order, by name.
std::vector<std::string> member_names(const json& object) {
    std::vector<std::string> names;
    for (const auto& [name, value] : object.items()) names.push_back(name);
    return names;
}

TEST(MachineRecordValue, OptionalPartsAreLeftOutAndMembersStaySorted) {
    auto r = minimal();
    r.quality = DataQuality::bad;
    EXPECT_EQ(member_names(record_to_json_value(r)),
              (std::vector<std::string>{"machine", "quality", "source", "status", "timestamp"}));

    r.metadata.emplace("b", 1);
    r.metadata.emplace("a", 2);
    // An absent load is left out, while the NaN position below stays as a null member: absent and
    // not finite are told apart.
    r.spindle = TelemetrySpindle{std::nullopt, 1200.0};
    r.axes = {{"X", std::numeric_limits<double>::quiet_NaN(), "mm"}};
    r.status.alarm_message = "door open";
    const json v = record_to_json_value(r);
    EXPECT_EQ(member_names(v), (std::vector<std::string>{"axes", "machine", "metadata", "quality", "source", "spindle",
                                                         "status", "timestamp"}));
    EXPECT_EQ(member_names(v["metadata"]), (std::vector<std::string>{"a", "b"}));
    EXPECT_EQ(v["spindle"], (json{{"speed", 1200.0}}));
    EXPECT_TRUE(v["axes"][0]["position"].is_null());
    EXPECT_EQ(v["status"], (json{{"alarmMessage", "door open"}, {"state", "running"}}));
}

// The JSON value must use the same words and fraction lengths as the text form.
TEST(MachineRecordValue, WordsAndTimestampFractions) {
    const std::pair<DataQuality, const char*> qualities[] = {
        {DataQuality::good, "good"}, {DataQuality::uncertain, "uncertain"}, {DataQuality::bad, "bad"}};
    for (const auto& [quality, word] : qualities) {
        auto r = minimal();
        r.quality = quality;
        r.value_quality.emplace("spindle.speed", quality);
        const json v = record_to_json_value(r);
        EXPECT_EQ(v["quality"], word);
        EXPECT_EQ(v["valueQuality"], (json{{"spindle.speed", word}}));
    }
    const std::pair<RunState, const char*> states[] = {{RunState::running, "running"},
                                                       {RunState::idle, "idle"},
                                                       {RunState::alarm, "alarm"},
                                                       {RunState::offline, "offline"},
                                                       {RunState::unknown, "unknown"}};
    for (const auto& [state, word] : states) {
        auto r = minimal();
        r.status.state = state;
        EXPECT_EQ(record_to_json_value(r)["status"]["state"], word);
    }
    const std::pair<std::uint32_t, const char*> fractions[] = {
        {0, "2024-05-01T08:00:00Z"},
        {250'000'000, "2024-05-01T08:00:00.250Z"},
        {1'000, "2024-05-01T08:00:00.000001Z"},
        {1, "2024-05-01T08:00:00.000000001Z"},
    };
    for (const auto& [nanos, text] : fractions) {
        auto r = minimal();
        r.timestamp.nanos = nanos;
        EXPECT_EQ(record_to_json_value(r)["timestamp"], text);
    }
}

// Both parsers match the exact word, so another case, a space on either side or an empty text is
// refused. They differ in their error: a short fixed one, and one that quotes the text and lists
// the words allowed.
TEST(MachineRecordWords, RunStateParseAndFromWord) {
    struct Case {
        std::string_view text;
        std::optional<RunState> state;
    };
    const Case cases[] = {
        {"running", RunState::running}, {"idle", RunState::idle},       {"alarm", RunState::alarm},
        {"offline", RunState::offline}, {"unknown", RunState::unknown}, {"Running", std::nullopt},
        {" idle", std::nullopt},        {"idle ", std::nullopt},        {"", std::nullopt},
    };
    for (const auto& c : cases) {
        auto parsed = run_state_parse(c.text);
        auto word = run_state_from_word(c.text);
        if (c.state) {
            EXPECT_EQ(parsed.value(), *c.state) << c.text;
            EXPECT_EQ(word.value(), *c.state) << c.text;
            EXPECT_EQ(run_state_as_str(*c.state), c.text);
        } else {
            EXPECT_EQ(parsed.error().message, "invalid value") << c.text;
            EXPECT_EQ(word.error().message, "unknown variant `" + std::string(c.text) +
                                                "`, expected one of `running`, `idle`, `alarm`, `offline`, `unknown`");
        }
    }
}

// The worse quality wins whichever side it is on: bad is second in the first pair and first in the
// last.
TEST(MachineRecordWords, QualityRanksBestToWorst) {
    EXPECT_EQ(worst_quality(DataQuality::good, DataQuality::bad), DataQuality::bad);
    EXPECT_EQ(worst_quality(DataQuality::uncertain, DataQuality::good), DataQuality::uncertain);
    EXPECT_EQ(worst_quality(DataQuality::bad, DataQuality::uncertain), DataQuality::bad);
    EXPECT_EQ(data_quality_as_str(DataQuality::uncertain), "uncertain");
}

}  // namespace
}  // namespace kelm::core
