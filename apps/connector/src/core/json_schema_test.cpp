/*
 * Checks which schemas compile_json_schema refuses and with what message, and which verdicts and
 * violations a compiled schema gives. Two helpers turn JSON text into a value and into a compiled
 * schema, recording a failure when that does not work. Several tests build schemas or values whose
 * cost would grow without limit and expect the check to stop at a fixed bound with a single
 * violation. The last one shares a compiled schema between threads.
 */
#include "core/json_schema.hpp"

#include <functional>

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/json_text_reader.hpp"

namespace kelm::core {
namespace {

using nlohmann::json;

// Text that does not parse records a failure and gives a null value, so the test runs on instead
// of reading an empty result.
json schema_json(std::string_view text) {
    auto value = parse_json_text(text);
    EXPECT_TRUE(value.has_value()) << text;
    return value ? *value : json();
}

// Gives nullptr after recording the failure, so a test that goes on to use the result has to stop
// first if it wants a readable report.
std::shared_ptr<const CompiledSchema> compile_or_null(std::string_view schema, JsonSchemaOptions options = {}) {
    auto c = compile_json_schema(schema_json(schema), options);
    EXPECT_TRUE(c.has_value()) << (c ? "" : c.error().message);
    return c ? *c : nullptr;
}

// Keeps the order of the violations, so comparing with a list also checks the order in which they
// are reported.
std::vector<std::string> violation_paths(const std::vector<SchemaViolation>& violations) {
    std::vector<std::string> out;
    for (const auto& v : violations) out.push_back(v.path);
    return out;
}

TEST(JsonSchema, RefusesSchemasThatCannotBeCheckedSafely) {
    struct Case {
        std::string_view schema;
        std::string_view message_part;
    };
    // The first four are loops of references. "$ref", "anyOf", "allOf" and "not" all apply to the
    // same value, so going round would use up nothing and never end; in the fourth the loop lies
    // behind a property. Lookahead and back-references are refused as patterns. The rest are an
    // unsupported dialect, references without a target and keywords with values of the wrong kind.
    const Case cases[] = {
        {R"({"$ref": "#"})", "refers to itself without descending into the value"},
        {R"({"$defs": {"a": {"$ref": "#/$defs/b"}, "b": {"$ref": "#/$defs/a"}}, "$ref": "#/$defs/a"})",
         "#/$defs/a -> #/$defs/b -> #/$defs/a"},
        {R"({"anyOf": [{"$ref": "#/$defs/x"}], "$defs": {"x": {"allOf": [{"not": {"$ref": "#"}}]}}})",
         "refers to itself without descending"},
        {R"({"$schema": "http://json-schema.org/draft-07/schema#", "definitions": {"a": {"$ref": "#/definitions/a"}}, "properties": {"p": {"$ref": "#/definitions/a"}}})",
         "refers to itself"},
        {R"({"pattern": "(?=a)b"})", "not a supported regular expression"},
        {R"({"patternProperties": {"(a)\\1": true}})", "not a supported regular expression"},
        {R"({"$schema": "https://json-schema.org/draft/2019-09/schema"})",
         "unsupported dialect 'https://json-schema.org/draft/2019-09/schema'"},
        {R"({"$ref": "https://example.com/other.json"})", "names no schema known here"},
        {R"({"$ref": "#/$defs/missing"})", "points at nothing"},
        {R"({"minLength": -1})", "must be a non-negative integer"},
        {R"({"type": "float"})", "names a type"},
        {R"({"properties": {"a": 5}})", "must hold schemas only"},
    };
    for (const auto& c : cases) {
        auto result = compile_json_schema(schema_json(c.schema));
        // An accepted schema ends the whole test here, since there would be no error to read
        // below.
        ASSERT_FALSE(result.has_value()) << c.schema;
        EXPECT_NE(result.error().message.find(c.message_part), std::string::npos)
            << c.schema << " -> " << result.error().message;
    }
}

// Patterns are held to a budget over the whole schema: many ordinary ones
// compile, a few built of long repetitions (megabytes each) do not.
TEST(JsonSchema, PatternsTooLargeAltogetherAreRefused) {
    // Builds one property per pattern. The pattern is made from the index, so no two are equal and
    // each adds its own share to the total.
    const auto with_patterns = [](std::size_t count, const std::function<std::string(std::size_t)>& pattern) {
        nlohmann::json properties = nlohmann::json::object();
        for (std::size_t i = 0; i < count; ++i) properties["p" + std::to_string(i)] = {{"pattern", pattern(i)}};
        return nlohmann::json{{"properties", properties}};
    };
    const auto ordinary = with_patterns(3000, [](std::size_t i) { return "^[A-Z]{3}-" + std::to_string(i) + "$"; });
    EXPECT_TRUE(compile_json_schema(ordinary).has_value());
    // Each pattern repeats 400 letters 1000 times, about 400000 matching steps. One alone stays
    // below the limit of 2000000, but eight come to about 3200000.
    const auto heavy = with_patterns(8, [](std::size_t i) {
        return "(?:" + std::string(400, static_cast<char>('a' + i)) + "){1000}";
    });
    auto refused = compile_json_schema(heavy);
    ASSERT_FALSE(refused.has_value());
    EXPECT_NE(refused.error().message.find("past 2000000 compiled instructions altogether"), std::string::npos)
        << refused.error().message.substr(0, 300);
}

TEST(JsonSchema, RecursionThatDescendsIntoTheValueIsAccepted) {
    // "$ref": "#" sits below "items", so each turn of the recursion goes one array deeper and ends
    // with the value.
    auto tree = compile_or_null(R"({"type": "object", "properties": {"children": {"type": "array", "items": {"$ref": "#"}}}})");
    ASSERT_TRUE(tree);
    EXPECT_TRUE(tree->is_valid(schema_json(R"({"children": [{"children": []}, {}]})")));
    // The 5 stands where an object is expected, two levels down; the path names that item and not
    // the arrays around it.
    const auto v = tree->violations(schema_json(R"({"children": [{"children": [5]}]})"), 10);
    ASSERT_EQ(v.size(), 1U);
    EXPECT_EQ(v[0].path, "/children/0/children/0");
}

// A chain of definitions each applying the next twice: the work doubles per
// link, so the check must end at its budget with one violation at the root.
TEST(JsonSchema, WorkMultiplyingSchemaEndsAtTheBudget) {
    json schema = json::object();
    // Each link applies the next one twice, so a value that fails at the end would take about 2^60
    // checks.
    constexpr int kLinks = 60;
    for (int i = 0; i < kLinks; ++i) {
        const std::string next = "#/$defs/d" + std::to_string(i + 1);
        // nlohmann reads a braced list of name and value pairs as an object and other lists as an
        // array, so this is "anyOf" with two equal "$ref" objects.
        schema["$defs"]["d" + std::to_string(i)] = {{"anyOf", {{{"$ref", next}}, {{"$ref", next}}}}};
    }
    // The chain ends in a schema for strings, so 5 fails in every branch and forces the full
    // search, while a string passes.
    schema["$defs"]["d" + std::to_string(kLinks)] = {{"type", "string"}};
    schema["$ref"] = "#/$defs/d0";
    auto c = compile_json_schema(schema);
    ASSERT_TRUE(c.has_value()) << c.error().message;
    const auto v = (*c)->violations(json(5), 20);
    // The limit of 20 leaves room for more, so a count of one shows that the stop is reported
    // alone, at the root.
    ASSERT_EQ(v.size(), 1U);
    EXPECT_EQ(v[0].path, "");
    EXPECT_NE(v[0].message.find("1000000 keyword applications"), std::string::npos) << v[0].message;
    EXPECT_FALSE((*c)->is_valid(json(5)));
    EXPECT_TRUE((*c)->is_valid(json("text")));  // the first branch holds at once
}

TEST(JsonSchema, UniqueItemsScalesOverScalarsAndEndsAtTheBudgetOverObjects) {
    auto c = compile_or_null(R"({"uniqueItems": true})");
    json numbers = json::array();
    json objects = json::array();
    for (int i = 0; i < 5000; ++i) {
        numbers.push_back(i);
        objects.push_back(json{{"n", i}});
    }
    EXPECT_TRUE(c->is_valid(numbers));
    // Equals the integer at index 4321 although it is a floating-point number, and lands at index
    // 5000; the message names both positions.
    numbers.push_back(4321.0);
    const auto repeated = c->violations(numbers, 20);
    ASSERT_EQ(repeated.size(), 1U);
    EXPECT_NE(repeated[0].message.find("4321 and 5000"), std::string::npos) << repeated[0].message;
    // Scalars of different types are distinct: 1 and "1" do not count as a repetition.
    EXPECT_TRUE(c->is_valid(schema_json(R"([1, "1", true, null, false, 1.5])")));

    // 5000 different objects make 12497500 pairs, far more than the 1000000 applications allowed,
    // so comparing them pair by pair runs into the budget.
    const auto v = c->violations(objects, 20);
    ASSERT_EQ(v.size(), 1U);
    EXPECT_NE(v[0].message.find("keyword applications"), std::string::npos);
}

// A long enum applied to many items: text values are looked up at once, any
// other value's scan counts as work and ends at the budget.
TEST(JsonSchema, ALongEnumOverManyItemsEndsAtTheBudgetOrCostsNoScan) {
    json numbers = json::array();
    json texts = json::array();
    for (int i = 0; i < 40000; ++i) {
        numbers.push_back(i);
        texts.push_back("t" + std::to_string(i));
    }
    const struct {
        const char* name;
        json schema;
        json value;
        bool stopped;
    } cases[] = {
        {"numbers, all listed", {{"items", {{"enum", numbers}}}}, json::array(), true},
        {"numbers none listed, under not", {{"items", {{"not", {{"enum", numbers}}}}}}, json::array(), true},
        {"texts, all listed", {{"items", {{"enum", texts}}}}, json::array(), false},
    };
    for (auto c : cases) {
        SCOPED_TRACE(c.name);
        // Each item makes the scan as long as it can be: 39999 is the last number listed, and -1
        // is not listed at all. 1000 items over 40000 entries come to 40000000 comparisons. The
        // text is the last one listed too, but is looked up directly.
        const json item = !c.stopped ? json("t39999") : c.schema["items"].contains("not") ? json(-1) : json(39999);
        for (int i = 0; i < 1000; ++i) c.value.push_back(item);
        auto compiled = compile_json_schema(c.schema);
        ASSERT_TRUE(compiled.has_value()) << compiled.error().message;
        const auto v = (*compiled)->violations(c.value, 20);
        if (c.stopped) {
            ASSERT_EQ(v.size(), 1U);
            EXPECT_NE(v[0].message.find("keyword applications"), std::string::npos) << v[0].message;
        } else {
            EXPECT_TRUE(v.empty()) << v[0].message;
        }
        // Run to the end, all three values would be valid. The two stopped cases must still come
        // out as invalid, so a spent budget is not taken for a pass, not even under "not".
        EXPECT_EQ((*compiled)->is_valid(c.value), !c.stopped);
    }
}

TEST(JsonSchema, ViolationsCarryPointersOfTheOffendingValue) {
    auto c = compile_or_null(R"({
      "type": "object",
      "required": ["order_id", "lines"],
      "properties": {
        "lines": {"type": "array", "items": {"type": "object", "properties": {"quantity": {"type": "integer", "minimum": 1}}}},
        "a/b": {"type": "string"},
        "m~n": {"type": "string"}
      },
      "additionalProperties": false
    })");
    const auto v = c->violations(schema_json(R"({"lines": [{"quantity": 0}], "a/b": 1, "m~n": 2, "extra": true})"), 20);
    // A missing required property is reported at the object that lacks it, here the root, and the
    // message names it. In a pointer "/" is written "~1" and "~" is written "~0". The listed
    // properties come in name order, and "extra", caught by "additionalProperties", follows them.
    EXPECT_EQ(violation_paths(v), (std::vector<std::string>{"", "/a~1b", "/lines/0/quantity", "/m~0n", "/extra"}));
    EXPECT_NE(v[0].message.find("\"order_id\""), std::string::npos);
}

TEST(JsonSchema, ViolationsComeLazilyAndStopAtTheCallersLimit) {
    auto c = compile_or_null(R"({"items": {"type": "string"}})");
    json many = json::array();
    for (int i = 0; i < 100; ++i) many.push_back(i);
    int seen = 0;
    // The visitor returns whether to go on: the third call gives 3 < 3, which is false, so no
    // fourth call comes although 97 items are left.
    c->visit_violations(many, [&](SchemaViolation&&) { return ++seen < 3; });
    EXPECT_EQ(seen, 3);
    EXPECT_EQ(c->violations(many, 7).size(), 7U);
    // A limit of zero gives an empty list for an invalid value too, so an empty result means valid
    // only with a limit of at least one.
    EXPECT_TRUE(c->violations(many, 0).empty());
    EXPECT_EQ(c->violations(many, 1000).size(), 100U);
}

TEST(JsonSchema, EqualityAndLengthsFollowJsonSchema) {
    struct Case {
        std::string_view schema;
        std::string_view value;
        bool valid;
    };
    // Numbers compare by value, so 1 equals 1.0 even deep inside objects, whose member order does
    // not matter; 0 and false stay distinct. Lengths count code points, not bytes: the three
    // umlauts take six bytes and the single emoji takes four. 19.99 divided by 0.01 need not come
    // out whole in binary floating point and must still pass. 18446744073709551615 is the largest
    // unsigned 64-bit number, which a double cannot hold exactly. A pattern may match anywhere
    // unless it is anchored.
    const Case cases[] = {
        {R"({"const": 1})", "1.0", true},
        {R"({"enum": [{"a": 1, "b": [2.0]}]})", R"({"b": [2], "a": 1.0})", true},
        {R"({"uniqueItems": true})", "[1, 1.0]", false},
        {R"({"uniqueItems": true})", R"([{"a": 1, "b": 2}, {"b": 2, "a": 1}])", false},
        {R"({"uniqueItems": true})", "[0, false]", true},
        {R"({"maxLength": 3})", R"("äöü")", true},
        {R"({"minLength": 2})", R"("💩")", false},
        {R"({"type": "integer"})", "1.0", true},
        {R"({"multipleOf": 0.01})", "19.99", true},
        {R"({"maximum": 18446744073709551615})", "18446744073709551615", true},
        {R"({"pattern": "b"})", R"("abc")", true},
        {R"({"pattern": "^b"})", R"("abc")", false},
    };
    for (const auto& c : cases) {
        auto schema = compile_or_null(c.schema);
        ASSERT_TRUE(schema);
        EXPECT_EQ(schema->is_valid(schema_json(c.value)), c.valid) << c.schema << " " << c.value;
    }
}

TEST(JsonSchema, FormatAssertsOnlyWhenAsked) {
    const std::string_view schema = R"({"properties": {"d": {"format": "date"}, "u": {"format": "uuid"}, "x": {"format": "no-such-format"}}})";
    // 2021 is no leap year, so the date has the right form but names no existing day. The unknown
    // format gives no violation even when formats are asserted, which is why "/x" is not expected
    // below.
    const json bad = schema_json(R"({"d": "2021-02-29", "u": "not-a-uuid", "x": "anything"})");
    EXPECT_TRUE(compile_or_null(schema)->is_valid(bad));
    JsonSchemaOptions asserting;
    asserting.format_assertion = true;
    EXPECT_EQ(violation_paths(compile_or_null(schema, asserting)->violations(bad, 20)), (std::vector<std::string>{"/d", "/u"}));
}

TEST(JsonSchema, DeepValueEndsAtTheDepthBound) {
    // Each level of nesting is one more application of the same schema.
    json value = json::array();
    json* at = &value;
    // Ten levels past the bound. Each array gets a single element, so no later push moves the
    // element that at points to.
    for (std::size_t i = 0; i < kJsonSchemaMaxDepth + 10; ++i) {
        at->push_back(json::array());
        at = &(*at)[0];
    }
    auto c = compile_or_null(R"({"items": {"$ref": "#"}})");
    const auto v = c->violations(value, 20);
    // One violation at the root stands for the whole check, not one for each level past the bound.
    ASSERT_EQ(v.size(), 1U);
    EXPECT_EQ(v[0].path, "");
    EXPECT_NE(v[0].message.find("512 levels"), std::string::npos) << v[0].message;
}

TEST(JsonSchema, OneCompiledSchemaChecksOnManyThreads) {
    auto c = compile_or_null(R"({"type": "object", "properties": {"n": {"type": "integer", "maximum": 10}}, "unevaluatedProperties": false})");
    std::vector<std::thread> threads;
    // One counter per thread: each writes only its own element, so no lock is needed. The counters
    // are read after all threads have been joined.
    std::vector<int> wrong(4, 0);
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&, t] {
            for (int i = 0; i < 200; ++i) {
                // i % 10 stays between 0 and 9, within the maximum of 10, so this value must pass
                // each time.
                if (!c->is_valid(json{{"n", i % 10}})) ++wrong[t];
                // Two violations are due: 11 is above the maximum, and "z" is matched by no
                // "properties" entry, which "unevaluatedProperties" forbids.
                if (c->violations(json{{"n", 11}, {"z", 1}}, 20).size() != 2) ++wrong[t];
            }
        });
    for (auto& th : threads) th.join();
    EXPECT_EQ(wrong, (std::vector<int>(4, 0)));
}

}  // namespace
}  // namespace kelm::core
