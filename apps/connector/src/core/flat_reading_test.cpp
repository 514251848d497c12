/*
 * Checks how JSON values become canonical machine records, mostly through
 * CanonicalMachineData::from_value. Small helpers assemble flat records from JSON text, convert
 * them and expose the metadata for comparison; tables of cases then cover refusals, mapped and
 * unmapped parameters, metadata keys and qualities. Two tests stop earlier, at read_telemetry_v2,
 * to look at the parameters before they are mapped, and the last one exercises strip_reserved_keys
 * alone.
 */
#include "core/flat_reading.hpp"

#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/json_value.hpp"

namespace kelm::core {
namespace {

using nlohmann::json;

constexpr std::int64_t kMay1At8 = 1714550400;  // 2024-05-01T08:00:00Z

// A flat record around the given parameter list (JSON text) and extra members.
json flat(const std::string& parameters, const std::string& extra = "") {
    // The extra text is spliced in ahead of "parameters", so when given it must end with a comma,
    // as in "backfill":true, and the like.
    return json::parse(R"({"asset":{"id":"A1","name":"Press"},"source":"mqtt","timestamp":"2024-05-01T08:00:00Z",)" +
                       extra + R"("parameters":)" + parameters + "}");
}

// The value is raw JSON, so a text brings its own quotes: "3" makes a number and "\"3\"" a string.
// Further members in the last argument start with a comma.
std::string param(const std::string& name, const std::string& value, const std::string& more = "") {
    return R"({"name":")" + name + R"(","unit":"u","value":)" + value + more + "}";
}

// A failed conversion is recorded with its message and an empty record is returned, so the
// caller's later checks still run without reading a missing value.
CanonicalMachineData converted(const json& v) {
    auto r = CanonicalMachineData::from_value(v);
    EXPECT_TRUE(r.has_value()) << v.dump() << ": " << (r ? "" : r.error().message);
    return r ? std::move(*r) : CanonicalMachineData{};
}

json metadata_value(const CanonicalMachineData& r) {
    // Starting from an object makes empty metadata compare equal to {} rather than to null.
    json out = json::object();
    for (const auto& [k, v] : r.metadata) out[k] = v;
    return out;
}

TEST(FromValue, CanonicalShapeIsReturnedAsRead) {
    // The top-level "_replay" and "_" would be unknown fields if they were not stripped before
    // reading; "_keep" lies inside the metadata and has to survive.
    const json canonical = json::parse(
        R"({"machine":{"id":"M1"},"source":"s","status":{"state":"idle"},"timestamp":"2024-05-01T08:00:00Z",)"
        R"("_replay":true,"_":1,"metadata":{"_keep":1}})");
    const auto r = converted(canonical);
    EXPECT_EQ(r.status.state, RunState::idle);
    EXPECT_EQ(metadata_value(r), json::parse(R"({"_keep":1})"));
    EXPECT_FALSE(r.quality.has_value());
    // The value handed in is never changed.
    EXPECT_TRUE(canonical.contains("_replay"));
}

TEST(FromValue, FailuresCarryTheCanonicalReason) {
    struct Case {
        std::string input;
        std::string reason;
    };
    // Scalars fail both shapes at once, and the reason names the kind found. In the last row
    // "_asset" is stripped first, which leaves an empty object and therefore a missing `machine`,
    // not an unknown field.
    const Case cases[] = {
        {"5", "invalid type: integer `5`, expected struct Telemetry"},
        {"null", "invalid type: null, expected struct Telemetry"},
        {"true", "invalid type: boolean `true`, expected struct Telemetry"},
        {R"("x")", "invalid type: string \"x\", expected struct Telemetry"},
        // Meant as the flat shape, but each fails it: the canonical reason is
        // the one reported.
        {R"({"asset":{"id":"A1"},"source":"s","timestamp":"2024-05-01T08:00:00Z",)"
         R"("parameters":[{"name":"p","unit":"u","value":null}]})",
         "unknown field `asset`, expected one of `axes`, `machine`, `metadata`, `quality`, `source`, `spindle`, "
         "`status`, `timestamp`, `valueQuality`"},
        {R"({"_asset":1})", "missing field `machine`"},
    };
    for (const auto& c : cases) {
        auto r = CanonicalMachineData::from_value(json::parse(c.input));
        ASSERT_FALSE(r.has_value()) << c.input;
        EXPECT_EQ(r.error().message, "value is not valid CanonicalMachineData: " + c.reason) << c.input;
    }
}

TEST(FromValue, FlatShapesThatAreRefused) {
    // Only the start of the message is compared, since the same list of expected fields follows in
    // each case.
    const std::string reason_prefix = "value is not valid CanonicalMachineData: unknown field `asset`";
    // Each value has one defect in the flat shape: an empty or missing member, a value of an
    // unsupported kind, an extra key, an unreadable time, an array one entry short or long, or a
    // missing parameter list. All contain "asset", which is what the canonical reader objects to.
    const json cases[] = {
        flat(R"([{"name":"","unit":"u","value":1}])"),
        flat(R"([{"name":"p","value":1}])"),
        flat(R"([{"name":"p","unit":"u","value":null}])"),
        flat(R"([{"name":"p","unit":"u","value":[1]}])"),
        flat(R"([{"name":"p","unit":"u","value":{}}])"),
        flat(R"([{"name":"p","unit":"u","value":1,"extra":1}])"),
        flat(R"([{"name":"p","unit":"u","value":1,"timestamp":"later"}])"),
        flat(R"([["p",null,null,"u"]])"),
        flat(R"([["p",null,null,"u",1,2]])"),
        flat("[]", R"("metadata":null,)"),
        flat("[]", R"("metadata":[],)"),
        flat("[]", R"("other":1,)"),
        flat("null"),
        json::parse(R"({"asset":{"id":"A1"},"source":"s","timestamp":"2024-05-01T08:00:00Z"})"),
        json::parse(R"({"asset":{"id":""},"source":"s","timestamp":"2024-05-01T08:00:00Z","parameters":[]})"),
    };
    for (const auto& v : cases) {
        auto r = CanonicalMachineData::from_value(v);
        ASSERT_FALSE(r.has_value()) << v.dump();
        EXPECT_EQ(r.error().message.substr(0, reason_prefix.size()), reason_prefix) << v.dump();
    }
}

TEST(FromValue, FlatArrayFormsNeedEveryPosition) {
    // The positions are asset, backfill, metadata, parameters, source and timestamp. The asset is
    // itself an array and may stop after the id, unlike the record and its parameters, which need
    // every position.
    const json six =
        json::parse(R"([["A1"],null,{},[["spindle.speed",null,null,"rpm",1200]],"s","2024-05-01T08:00:00Z"])");
    const auto r = converted(six);
    EXPECT_EQ(r.machine.id, "A1");
    ASSERT_TRUE(r.spindle.has_value());
    EXPECT_EQ(r.spindle->speed, 1200.0);

    // The first value lacks the timestamp and the second has one entry too many. The third has the
    // right length but a null for metadata, which is refused although the null before it, for
    // backfill, is accepted.
    const json five = json::parse(R"([["A1"],null,{},[],"s"])");
    const json seven = json::parse(R"([["A1"],null,{},[],"s","2024-05-01T08:00:00Z",1])");
    const json no_metadata = json::parse(R"([["A1"],null,null,[],"s","2024-05-01T08:00:00Z"])");
    for (const auto& v : {five, seven, no_metadata}) EXPECT_FALSE(CanonicalMachineData::from_value(v)) << v.dump();
}

TEST(FromValue, EmptyParameterListGivesAnOfflineRecord) {
    // With no parameters, everything in the record comes from the outer members or from defaults,
    // so this pins the starting state that the mapping tests build on.
    const auto r = converted(flat("[]", R"("metadata":{"line":"L2"},)"));
    EXPECT_EQ(r.machine, (MachineRef{"A1", "Press"}));
    EXPECT_EQ(r.source, "mqtt");
    EXPECT_EQ(r.timestamp, (Instant{kMay1At8, 0}));
    EXPECT_EQ(r.status, (TelemetryStatus{std::nullopt, std::nullopt, RunState::offline}));
    EXPECT_FALSE(r.spindle.has_value());
    EXPECT_TRUE(r.axes.empty());
    EXPECT_FALSE(r.quality.has_value());
    EXPECT_TRUE(r.value_quality.empty());
    EXPECT_EQ(metadata_value(r), json::parse(R"({"line":"L2"})"));
}

TEST(FromValue, MappedNamesSetRecordFields) {
    struct Case {
        std::string parameters;
        std::string check;  // what the record must show, as its text
    };
    // The state rows show that matching is case-sensitive ("Running" gives offline) and that a
    // number after "idle" is ignored. A load without a speed still writes a speed of 0.0, whereas
    // a speed alone writes no load. Two readings of axis X both stay, in order.
    const Case cases[] = {
        {"[" + param("status.state", R"("alarm")") + "]", R"("status":{"state":"alarm"})"},
        {"[" + param("status.state", R"("Running")") + "]", R"("status":{"state":"offline"})"},
        {"[" + param("status.state", R"("unknown")") + "]", R"("status":{"state":"unknown"})"},
        {"[" + param("status.state", R"("idle")") + "," + param("status.state", "3") + "]",
         R"("status":{"state":"idle"})"},
        {"[" + param("status.state", R"("idle")") + "," + param("status.state", R"("alarm")") + "]",
         R"("status":{"state":"alarm"})"},
        {"[" + param("status.alarmCode", R"("E1")") + "," + param("status.alarmMessage", R"("hot")") + "]",
         R"("status":{"alarmCode":"E1","alarmMessage":"hot","state":"offline"})"},
        {"[" + param("status.alarmCode", "102") + "]", R"("status":{"state":"offline"})"},
        {"[" + param("spindle.load", "40") + "]", R"("spindle":{"load":40.0,"speed":0.0})"},
        {"[" + param("spindle.speed", "1500") + "]", R"("spindle":{"speed":1500.0})"},
        {"[" + param("spindle.load", "40") + "," + param("spindle.speed", "900.5") + "]",
         R"("spindle":{"load":40.0,"speed":900.5})"},
        {"[" + param("spindle.speed", "1") + "," + param("spindle.speed", "2") + "]", R"("spindle":{"speed":2.0})"},
        {"[" + param("axis.X.position", "12.5") + "," + param("axis.X.position", "13") + "]",
         R"("axes":[{"name":"X","position":12.5,"unit":"u"},{"name":"X","position":13.0,"unit":"u"}])"},
        {"[" + param("axis..position", "1") + "]", R"("axes":[{"name":"","position":1.0,"unit":"u"}])"},
        {"[" + param("axis.a.b.position", "1") + "]", R"("axes":[{"name":"a.b","position":1.0,"unit":"u"}])"},
    };
    for (const auto& c : cases) {
        const auto r = converted(flat(c.parameters));
        // Searching the encoded text also pins which members are left out: {"state":"offline"}
        // with its closing brace shows that no alarm code was written for the number 102.
        const std::string text = encode_record_json(r).value();
        EXPECT_NE(text.find(c.check), std::string::npos) << c.parameters << "\n" << text;
        // Holds for the rows with a wrong kind as well, which shows that those values are dropped
        // rather than moved to the metadata.
        EXPECT_EQ(r.metadata.count("parameters"), 0u) << c.parameters << "\n" << text;
    }
    // A parameter object's own unit key places the axis unit.
    const auto r = converted(flat(R"([{"name":"axis.X.position","unit":"mm","value":12.5}])"));
    EXPECT_EQ(r.axes, (std::vector<TelemetryAxesItem>{{"X", 12.5, "mm"}}));
}

TEST(FromValue, UnmappedAndWrongKindParameters) {
    // Five mapped names with a value of the wrong kind are dropped; an axis
    // name with a non-number and every other name are kept under "parameters".
    const auto r = converted(flat("[" + param("spindle.speed", R"("1500")") + "," +
                                      param("axis.X.position", R"("12.5")", R"(,"quality":"ok")") + "," +
                                      param("temp", "1500", R"(,"timestamp":"2024-05-01T10:00:00.25+02:00")") + "," +
                                      param("door", "true") + "," + param("axis.position", "1") + "]",
                                  R"("metadata":{"parameters":"old","keep":1},)"));
    // The text "1500" is not converted to a number, so no spindle is created.
    EXPECT_FALSE(r.spindle.has_value());
    EXPECT_TRUE(r.axes.empty());
    // The list replaces the given "parameters":"old" while "keep" stays, and its entries follow
    // the input order. The time 10:00:00.25 at +02:00 comes back in UTC as 08:00:00.250Z.
    // "axis.position" is one character too short for an axis name and is kept as an ordinary
    // parameter.
    EXPECT_EQ(metadata_value(r),
              json::parse(R"({"keep":1,"parameters":[)"
                          R"({"name":"axis.X.position","quality":"ok","unit":"u","value":"12.5"},)"
                          R"({"name":"temp","timestamp":"2024-05-01T08:00:00.250Z","unit":"u","value":1500.0},)"
                          R"({"name":"door","unit":"u","value":true},)"
                          R"({"name":"axis.position","unit":"u","value":1.0}]})"));
    const std::string text = encode_record_json(r).value();
    // The JSON comparison above treats 1500 and 1500.0 as equal, so only the encoded text can show
    // that the number is written as floating point.
    EXPECT_NE(text.find(R"("value":1500.0})"), std::string::npos) << text;
    // "ok" is no quality word: no record quality.
    EXPECT_FALSE(r.quality.has_value());
}

TEST(FromValue, MetadataKeysKeptOrReplaced) {
    // Every parameter mapped: a given "parameters" key survives.
    auto kept = converted(flat("[" + param("spindle.speed", "1") + "]", R"("metadata":{"parameters":[1]},)"));
    // No list is built when nothing is unmapped, so there is nothing to replace the key with.
    EXPECT_EQ(metadata_value(kept), json::parse(R"({"parameters":[1]})"));

    struct Case {
        std::string backfill;
        json metadata;
    };
    // Only true overwrites the given key; false and null both leave "given" in place and add
    // nothing.
    const Case cases[] = {
        {"true", json::parse(R"({"backfill":true})")},
        {"false", json::parse(R"({"backfill":"given"})")},
        {"null", json::parse(R"({"backfill":"given"})")},
    };
    for (const auto& c : cases) {
        const auto r = converted(flat("[]", R"("backfill":)" + c.backfill + R"(,"metadata":{"backfill":"given"},)"));
        EXPECT_EQ(metadata_value(r), c.metadata) << c.backfill;
    }
    // Without any metadata in the input the key is added to an empty set.
    const auto no_meta = converted(flat("[]", R"("backfill":true,)"));
    EXPECT_EQ(metadata_value(no_meta), json::parse(R"({"backfill":true})"));
}

TEST(FromValue, QualitiesGiveTheWorstAndTheExceptions) {
    struct Case {
        std::string parameters;
        std::optional<DataQuality> quality;
        std::map<std::string, DataQuality> value_quality;
    };
    // In the first row the worst of good, bad and good is bad, so the load, which equals it, is
    // left out and the other two are listed. When all agree, as in the second row, the list is
    // empty. In the last row "status.state" is first entered as uncertain and then overwritten
    // with good.
    const Case cases[] = {
        {"[" + param("spindle.speed", "1", R"(,"quality":"good")") + "," +
             param("spindle.load", "2", R"(,"quality":"bad")") + "," +
             param("axis.X.position", "3", R"(,"quality":"good")") + "]",
         DataQuality::bad,
         {{"axis.X.position", DataQuality::good}, {"spindle.speed", DataQuality::good}}},
        {"[" + param("spindle.speed", "1", R"(,"quality":"good")") + "," +
             param("spindle.load", "2", R"(,"quality":" GOOD\t")") + "]",
         DataQuality::good,
         {}},
        // An unmapped parameter counts for the record but gets no entry.
        {"[" + param("temp", "1", R"(,"quality":"bad")") + "," + param("spindle.speed", "1", R"(,"quality":"good")") +
             "]",
         DataQuality::bad,
         {{"spindle.speed", DataQuality::good}}},
        {"[" + param("temp", "1", R"(,"quality":"bad")") + "]", DataQuality::bad, {}},
        {"[" + param("spindle.speed", "1", R"(,"quality":"Unknown")") + "," +
             param("spindle.load", "1", R"(,"quality":"bad")") + "]",
         DataQuality::bad,
         {{"spindle.speed", DataQuality::uncertain}}},
        // Unicode white space around the word is ignored too.
        {"[" + param("spindle.speed", "1", R"(,"quality":"\u00a0uncertain\u3000")") + "]", DataQuality::uncertain, {}},
        {"[" + param("spindle.speed", "1", R"(,"quality":"ok")") + "]", std::nullopt, {}},
        // A wrong-kind mapped parameter still counts for quality.
        {"[" + param("spindle.speed", R"("x")", R"(,"quality":"bad")") + "," +
             param("spindle.load", "1", R"(,"quality":"good")") + "]",
         DataQuality::bad,
         {{"spindle.load", DataQuality::good}}},
        // Where a name repeats, the last remaining pair wins.
        {"[" + param("status.state", R"("idle")", R"(,"quality":"uncertain")") + "," +
             param("status.state", R"("idle")", R"(,"quality":"good")") + "," +
             param("spindle.load", "1", R"(,"quality":"bad")") + "]",
         DataQuality::bad,
         {{"status.state", DataQuality::good}}},
    };
    for (const auto& c : cases) {
        const auto r = converted(flat(c.parameters));
        EXPECT_EQ(r.quality, c.quality) << c.parameters;
        // Compares the whole map, so a surplus entry fails the case just as a missing one does.
        EXPECT_EQ(r.value_quality, c.value_quality) << c.parameters;
    }
}

TEST(FromValue, ParameterQualities) {
    // Of the six parameters, b has no quality, c has a null, which reads the same as absent, and e
    // has a space inside the word, which trimming does not remove. These three yield no pair.
    auto v2 = read_telemetry_v2(
        flat("[" + param("a", "1", R"(,"quality":"  Good ")") + "," + param("b", "1") + "," +
             param("c", "1", R"(,"quality":null)") + "," + param("d", "1", R"(,"quality":"UNKNOWN")") + "," +
             param("e", "1", R"(,"quality":"b ad")") + "," + param("f", "1", R"(,"quality":"bad")") + "]"));
    ASSERT_TRUE(v2.has_value()) << v2.error().message;
    // The expected pairs keep the order of the parameter list, and the comparison depends on it.
    const std::vector<std::pair<std::string, DataQuality>> expect = {
        {"a", DataQuality::good}, {"d", DataQuality::uncertain}, {"f", DataQuality::bad}};
    EXPECT_EQ(parameter_qualities(v2->parameters), expect);
}

TEST(FromValue, ValueKindsTriedBooleanNumberText) {
    // Reads the flat shape without converting it, because the record no longer shows which
    // alternative a value was read as.
    auto v2 =
        read_telemetry_v2(flat("[" + param("a", "true") + "," + param("b", "-3") + "," + param("c", R"("42")") + "]"));
    ASSERT_TRUE(v2.has_value()) << v2.error().message;
    // Comparing variants checks the alternative as well as the content: -3 must be held as a
    // double, and the quoted 42 must stay text instead of becoming a number.
    EXPECT_EQ(v2->parameters[0].value, TelemetryV2ParametersItemValue(true));
    EXPECT_EQ(v2->parameters[1].value, TelemetryV2ParametersItemValue(-3.0));
    EXPECT_EQ(v2->parameters[2].value, TelemetryV2ParametersItemValue(std::string("42")));
}

TEST(StripReservedKeys, TopLevelUnderscoreKeysOnly) {
    struct Case {
        std::string input;
        std::optional<std::string> stripped;  // none: returned unchanged
    };
    // A nested "_c" and a trailing underscore as in "b_" are left alone, and arrays are not
    // searched. An object with nothing but reserved keys gives an empty object, which differs from
    // the empty result for an input that needed no change.
    const Case cases[] = {
        {R"({"_a":1,"b":{"_c":2},"_":3})", R"({"b":{"_c":2}})"},
        {R"({"_only":1})", "{}"},
        {R"({"a":1,"b_":2})", std::nullopt},
        {R"([{"_a":1}])", std::nullopt},
        {"5", std::nullopt},
        {"{}", std::nullopt},
    };
    for (const auto& c : cases) {
        auto r = strip_reserved_keys(json::parse(c.input));
        // Stops the test on a mismatch, so the line below dereferences the expected text only when
        // there is one.
        ASSERT_EQ(r.has_value(), c.stripped.has_value()) << c.input;
        if (r) EXPECT_EQ(*r, json::parse(*c.stripped)) << c.input;
    }
}

}  // namespace
}  // namespace kelm::core
