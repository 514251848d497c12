/*
 * Pins the rules for dotted paths into JSON records, for reading and for writing, and for dropping
 * underscore keys from a record. The read tests go through a small helper that turns the returned
 * pointer into text, so that a table can tell a present null from no value. Reading treats a
 * segment according to the value it meets, as a key on an object and as an index on an array,
 * while writing treats it as a key throughout. The write tests also check that a refused path
 * leaves the record as it was and that an accepted one can be serialised and parsed again.
 */
#include "flow/values/record_path.hpp"

#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "core/json_text_reader.hpp"
#include "core/json_writer.hpp"

namespace kelm::pipeline::values {
namespace {

using nlohmann::json;

// The JSON text of what the path finds, or "<nothing>".
std::string found(const json& record, std::string_view path) {
    const json* v = value_at_path(record, path);
    // A found JSON null dumps as "null", while a null pointer gives "<nothing>". Strings keep
    // their JSON quotes, so the key "0" of `a` is expected as "\"zero\"" and not as bare text.
    return v ? v->dump() : "<nothing>";
}

// One record serves the whole table, with keys chosen to collide with path syntax: a dotted key,
// empty keys at two levels, a digit key and a bracketed one.
TEST(ValueAtPath, WalksObjectsByKeyAndArraysByIndex) {
    const json record = json::parse(R"({
        "a": {"b": [10, 20], "0": "zero", "s": "text", "n": null, "": {"x": 1}},
        "a.b": "dotted key", "": "empty key", "Case": 1, "items[0]": "bracket",
        "rows": [{"sku": "X1"}, {"sku": "X2"}]
    })");
    struct Case {
        std::string_view path;
        std::string_view expected;
    };
    // An index may carry one plus sign and leading zeros, so "+1" and "001" both reach 20, but a
    // minus sign is refused even in "-0". 18446744073709551615 is the largest 64-bit unsigned
    // number and lies past the end; one more would become 0 if it wrapped, and would wrongly find
    // 10. A trailing dot adds an empty segment, which is a valid key on an object ("a." finds
    // {"x":1}) but finds nothing on an array or a number.
    const Case cases[] = {
        {"a.b.1", "20"},
        {"a.b.+1", "20"},
        {"a.b.0", "10"},
        {"a.b.00", "10"},
        {"a.b.001", "20"},
        {"a.b", "[10,20]"},
        {"a.b.2", "<nothing>"},  // past the end
        {"a.b.-1", "<nothing>"},
        {"a.b.-0", "<nothing>"},
        {"a.b.+", "<nothing>"},
        {"a.b.-", "<nothing>"},
        {"a.b.++1", "<nothing>"},
        {"a.b.1x", "<nothing>"},
        {"a.b. 1", "<nothing>"},  // paths are not trimmed
        {"a.b.", "<nothing>"},    // an empty segment is no index
        {"a.b.18446744073709551615", "<nothing>"},
        {"a.b.18446744073709551616", "<nothing>"},  // does not wrap around
        {"a.b.00000000000000000000000000000001", "20"},
        {"a.0", R"("zero")"},  // digits are a key on an object
        {"a.s.length", "<nothing>"},
        {"a.s.0", "<nothing>"},
        {"a.n", "null"},  // present null
        {"a.n.b", "<nothing>"},
        {"a.b.0.x", "<nothing>"},  // a number has no members
        {"a..x", "1"},             // the middle segment is the empty key
        {"a.", R"({"x":1})"},
        {"", R"("empty key")"},
        {".a", "<nothing>"},
        {"a.b.1.", "<nothing>"},
        {"case", "<nothing>"},  // keys are case-sensitive
        {"Case", "1"},
        {"items[0]", R"("bracket")"},
        {"items.0", "<nothing>"},
        {"rows.1.sku", R"("X2")"},
        {"rows.+0.sku", R"("X1")"},
    };
    for (const auto& c : cases) EXPECT_EQ(found(record, c.path), c.expected) << c.path;
}

// The path is split at each dot, so "a.b" looks for `a` first and ends there, although the record
// has a member with exactly that name.
TEST(ValueAtPath, AKeyWithADotCannotBeReached) {
    const json record = json::parse(R"({"a.b": 1})");
    EXPECT_EQ(value_at_path(record, "a.b"), nullptr);
}

// The empty path is one empty segment and does not stand for the whole record. The object in the
// list finds nothing either, because it has no member with the empty key.
TEST(ValueAtPath, TheEmptyPathFindsNothingOnAnArrayOrAScalar) {
    for (const char* text : {"[1]", "[]", "1", "\"s\"", "null", "true", "{}"})
        EXPECT_EQ(value_at_path(json::parse(text), ""), nullptr) << text;
}

TEST(ValueAtPath, PointsIntoTheRecordAndServesBothNames) {
    const json record = json::parse(R"({"a": [{"b": "x"}]})");
    const json* v = value_at_path(record, "a.0.b");
    // The checks below compare addresses, so a null result has to end the test here.
    ASSERT_NE(v, nullptr);
    // Equal addresses show that the result is a pointer into the record and not a copy, so it is
    // usable only while the record lives and keeps that element.
    EXPECT_EQ(v, &record["a"][0]["b"]);
    EXPECT_EQ(value_at_path_2(record, "a.0.b"), v);
    EXPECT_EQ(value_at_path_2(record, "a.1"), nullptr);
}

TEST(WithoutUnderscoreKeys, DropsTopLevelUnderscoreKeysOnly) {
    const json record = json::parse(R"({
        "_schedule": {"id": "s"}, "_": 1, "_approval": true, "": "kept", "a": 1,
        "b": {"_c": 2, "d": [{"_e": 3}]}, "x_": 4
    })");
    // The expected text is in key order because this JSON type sorts its object keys. "_" alone is
    // dropped, "x_" stays because only a leading underscore counts, and "_c" and "_e" stay because
    // they lie below the top level.
    EXPECT_EQ(without_underscore_keys(record).dump(), R"({"":"kept","a":1,"b":{"_c":2,"d":[{"_e":3}]},"x_":4})");
    EXPECT_EQ(record.size(), 7u);  // the input is left whole
}

// Number kinds matter because 1.0 must not turn into 1 on the way through. 18446744073709551615
// does not fit a signed 64-bit integer, so it survives only as an unsigned one.
TEST(WithoutUnderscoreKeys, KeepsValuesAsTheyAre) {
    const json record = json::parse(R"({"i": 1, "f": 1.0, "u": 18446744073709551615, "n": null})");
    const json out = without_underscore_keys(record);
    EXPECT_TRUE(out["i"].is_number_integer());
    EXPECT_TRUE(out["f"].is_number_float());
    EXPECT_TRUE(out["u"].is_number_unsigned());
    EXPECT_TRUE(out["n"].is_null());
    EXPECT_EQ(without_underscore_keys(json::object()), json::object());
}

// The third case replaces the text under `a` by an object, since a string cannot hold `b`; the
// fourth keeps the sibling `keep` and changes `b` alone. In the last, the array [0,0] gives way to
// {"0": 1}.
TEST(JsonSetPath, WritesThroughObjectsCreatingOrReplacingWhatIsInTheWay) {
    const struct {
        json record;
        const char* path;
        json expected;
    } cases[] = {
        {json::object(), "a", {{"a", 1}}},
        {json::object(), "a.b.c", {{"a", {{"b", {{"c", 1}}}}}}},
        {{{"a", "text"}}, "a.b", {{"a", {{"b", 1}}}}},
        {{{"a", {{"keep", true}, {"b", "old"}}}}, "a.b", {{"a", {{"keep", true}, {"b", 1}}}}},
        // A numeric segment is a key, never an array index.
        {{{"a", json::array({0, 0})}}, "a.0", {{"a", {{"0", 1}}}}},
    };
    for (const auto& c : cases) {
        // The table is const and json_set_path changes its argument in place, so each case works
        // on a copy.
        json record = c.record;
        ASSERT_TRUE(json_set_path(record, c.path, 1)) << c.path;
        EXPECT_EQ(record, c.expected) << c.path;
    }
}

TEST(JsonSetPath, RefusesANonObjectRecordAndEmptySegmentsLeavingTheRecordAlone) {
    json list = json::array();
    auto r = json_set_path(list, "a", 1);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, "the record is not a JSON object");
    for (const char* path : {"", ".a", "a.", "a..b"}) {
        json record = {{"x", 1}};
        auto bad = json_set_path(record, path, 1);
        ASSERT_FALSE(bad) << path;
        EXPECT_EQ(bad.error().message, std::string("path '") + path + "' has an empty segment");
        // "a..b" has a usable first segment, so this would catch an `a` left behind by a write
        // that failed halfway.
        EXPECT_EQ(record, json({{"x", 1}})) << path;
    }
}

// What a node writes must read back: the deepest path allowed gives a record
// the JSON reader takes, one segment more is refused before anything is built.
TEST(JsonSetPath, WritesNoDeeperThanTheReaderTakesBack) {
    // segments(3) gives "a.a.a"; n counts the segments, not the dots.
    const auto segments = [](std::size_t n) {
        std::string path = "a";
        for (std::size_t i = 1; i < n; ++i) path += ".a";
        return path;
    };
    json record = {{"x", 1}};
    // The value written is itself an object, which makes this the deepest case: the record plus
    // one object for each of the 126 segments gives 127 nested objects.
    ASSERT_TRUE(json_set_path(record, segments(126), json::object()));
    EXPECT_TRUE(core::parse_json_text(core::to_json_text(record)));
    // 127 is the first count refused. A million must end in the same message, with the record
    // still untouched.
    for (const std::size_t n : {127u, 1'000'000u}) {
        json kept = {{"x", 1}};
        auto r = json_set_path(kept, segments(n), 1);
        ASSERT_FALSE(r) << n;
        EXPECT_EQ(r.error().message, "path has more than 126 segments");
        EXPECT_EQ(kept, json({{"x", 1}}));
    }
}

}  // namespace
}  // namespace kelm::pipeline::values
