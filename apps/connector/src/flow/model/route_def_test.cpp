/*
 * Pins down which JSON forms give a route definition or a route map, and the exact error texts
 * with their positions. Single definitions and maps are covered by separate tables, since the two
 * treat null and repeated names differently.
 */
#include "flow/model/route_def.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace kelm::pipeline::model {
namespace {

// Takes the members in declared order, so the expected values read like the array form; `{}`
// leaves a member unset.
RouteDef route(std::optional<std::string> script, std::optional<std::string> script_path,
               std::optional<std::string> backend, std::optional<std::vector<std::string>> sinks) {
    return RouteDef{std::move(script), std::move(script_path), std::move(backend), std::move(sinks)};
}

TEST(RouteDefRead, FormsAndMessages) {
    struct Case {
        std::string text;
        // Three outcomes are told apart: outer none is an error, a present outer with an empty
        // inner is JSON null, and a RouteDef without members set is `{}`.
        std::optional<std::optional<RouteDef>> expected;  // outer none: an error
        std::string error;
    };
    // The columns count from 1. With five nulls, column 22 is where the fifth value starts, one
    // more than the four members; in the trailing comma case it is the closing bracket. For the
    // repeated `script` it is the closing quote of the second name.
    const std::vector<Case> cases = {
        {" null ", std::optional<RouteDef>{}, ""},
        {"{}", RouteDef{}, ""},
        {R"({"sinks":["a","b"],"comment":{"x":[1,2]}})", route({}, {}, {}, std::vector<std::string>{"a", "b"}), ""},
        {R"({"backend":"js","script":null,"script_path":"r.js"})", route({}, "r.js", "js", {}), ""},
        // Member names match exactly: `Script` is skipped like any other name.
        {R"({"Script":"x"})", RouteDef{}, ""},
        {R"(["a","b"])", route("a", "b", {}, {}), ""},
        {"[null,null,null,null]", RouteDef{}, ""},
        {R"(["s","p","js",["out"]])", route("s", "p", "js", std::vector<std::string>{"out"}), ""},
        {"[null,null,null,null,null]", std::nullopt, "trailing characters at line 1 column 22"},
        {"[null,null,null,null,]", std::nullopt, "trailing comma at line 1 column 22"},
        {R"({"sinks":[1]})", std::nullopt, "invalid type: integer `1`, expected a string at line 1 column 11"},
        {R"({"script":"a","script":"b"})", std::nullopt, "duplicate field `script` at line 1 column 22"},
        {"5", std::nullopt, "invalid type: integer `5`, expected struct RouteDef at line 1 column 1"},
        {R"("x")", std::nullopt, "invalid type: string \"x\", expected struct RouteDef at line 1 column 3"},
    };
    for (const auto& c : cases) {
        auto got = RouteDef::read_json(c.text);
        if (c.expected) {
            // Stops the test before `*got` is read from a failed result.
            ASSERT_TRUE(got.has_value()) << c.text << ": " << got.error().message;
            EXPECT_EQ(*got, *c.expected) << c.text;
        } else {
            ASSERT_FALSE(got.has_value()) << c.text;
            EXPECT_EQ(got.error().message, c.error) << c.text;
        }
    }
}

// A repeated route name replaces the earlier definition, whereas a repeated member inside one
// definition is an error.
TEST(RouteMapRead, LastOccurrenceWinsAndNamesComeInByteOrder) {
    auto map = read_route_map(R"({"b":{"script":"1"},"B":null,"a":{},"b":{"script":"2"}})");
    ASSERT_TRUE(map.has_value()) << map.error().message;
    std::vector<std::string> names;
    for (const auto& [name, def] : *map) names.push_back(name);
    // Upper-case letters have smaller byte values than lower-case ones, so "B" comes before "a".
    EXPECT_EQ(names, (std::vector<std::string>{"B", "a", "b"}));
    // `at` throws for an absent key, so this also shows that a route written as null keeps its
    // entry.
    EXPECT_EQ(map->at("B"), std::nullopt);
    EXPECT_EQ(map->at("a"), RouteDef{});
    EXPECT_EQ(map->at("b"), route("2", {}, {}, {}));
}

// Unlike a single definition, a map does not accept null. A fault inside one route fails the whole
// map.
TEST(RouteMapRead, RefusesWhatIsNotAMap) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"null", "invalid type: null, expected a map at line 1 column 4"},
        {"[]", "invalid type: sequence, expected a map at line 1 column 1"},
        {R"({"r":{"sinks":"all"}})", "invalid type: string \"all\", expected a sequence at line 1 column 19"},
    };
    for (const auto& [text, message] : cases) {
        auto map = read_route_map(text);
        ASSERT_FALSE(map.has_value()) << text;
        EXPECT_EQ(map.error().message, message) << text;
    }
}

}  // namespace
}  // namespace kelm::pipeline::model
