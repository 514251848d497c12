/*
 * Pins down how a dotted path is resolved against a JSON record and which keys are dropped from
 * its top level. The table cases compare dumped text, so a present null reads as "null" and a miss
 * as a marker that no JSON text equals; other tests look at pointers and number types directly.
 */
#include "pipeline/values/record_path.hpp"

#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace kelm::pipeline::values {
namespace {

using nlohmann::json;

// The JSON text of what the path finds, or "<nothing>".
std::string found(const json& record, std::string_view path) {
    const json* v = value_at_path(record, path);
    return v ? v->dump() : "<nothing>";
}

TEST(ValueAtPath, WalksObjectsByKeyAndArraysByIndex) {
    // A nested a, b and a root key "a.b" both exist, so a.b giving [10,20] shows that the path is
    // split at the dot. The root's empty key holds a string, which is why .a finds nothing while
    // a..x, through the object under a, finds 1.
    const json record = json::parse(R"({
        "a": {"b": [10, 20], "0": "zero", "s": "text", "n": null, "": {"x": 1}},
        "a.b": "dotted key", "": "empty key", "Case": 1, "items[0]": "bracket",
        "rows": [{"sku": "X1"}, {"sku": "X2"}]
    })");
    struct Case {
        std::string_view path;
        std::string_view expected;
    };
    // An index may have one plus sign and leading zeros: +1 and 001 both pick 20.
    // 18446744073709551616 is 2 to the 64th, which would wrap to index 0 and find 10.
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

TEST(ValueAtPath, AKeyWithADotCannotBeReached) {
    const json record = json::parse(R"({"a.b": 1})");
    EXPECT_EQ(value_at_path(record, "a.b"), nullptr);
}

TEST(ValueAtPath, TheEmptyPathFindsNothingOnAnArrayOrAScalar) {
    // The empty path is one empty segment, so it needs an object with an empty key; {} has none
    // and misses too.
    for (const char* text : {"[1]", "[]", "1", "\"s\"", "null", "true", "{}"})
        EXPECT_EQ(value_at_path(json::parse(text), ""), nullptr) << text;
}

TEST(ValueAtPath, PointsIntoTheRecordAndServesBothNames) {
    const json record = json::parse(R"({"a": [{"b": "x"}]})");
    const json* v = value_at_path(record, "a.0.b");
    ASSERT_NE(v, nullptr);
    // Equal addresses prove that no copy was made, so the pointer is good only while the record
    // lives unchanged.
    EXPECT_EQ(v, &record["a"][0]["b"]);
    EXPECT_EQ(value_at_path_2(record, "a.0.b"), v);
    EXPECT_EQ(value_at_path_2(record, "a.1"), nullptr);
}

TEST(WithoutUnderscoreKeys, DropsTopLevelUnderscoreKeysOnly) {
    const json record = json::parse(R"({
        "_schedule": {"id": "s"}, "_": 1, "_approval": true, "": "kept", "a": 1,
        "b": {"_c": 2, "d": [{"_e": 3}]}, "x_": 4
    })");
    // nlohmann::json keeps object keys sorted, so the dumped order does not depend on the input
    // order.
    EXPECT_EQ(without_underscore_keys(record).dump(), R"({"":"kept","a":1,"b":{"_c":2,"d":[{"_e":3}]},"x_":4})");
    EXPECT_EQ(record.size(), 7u);  // the input is left whole
}

TEST(WithoutUnderscoreKeys, KeepsValuesAsTheyAre) {
    // Types are checked because == treats 1 and 1.0 as equal; 18446744073709551615 fits only an
    // unsigned 64-bit integer.
    const json record = json::parse(R"({"i": 1, "f": 1.0, "u": 18446744073709551615, "n": null})");
    const json out = without_underscore_keys(record);
    EXPECT_TRUE(out["i"].is_number_integer());
    EXPECT_TRUE(out["f"].is_number_float());
    EXPECT_TRUE(out["u"].is_number_unsigned());
    EXPECT_TRUE(out["n"].is_null());
    EXPECT_EQ(without_underscore_keys(json::object()), json::object());
}

}  // namespace
}  // namespace kelm::pipeline::values
