/*
 * Checks the limits and the paths of schema problems by compiling small schemas and running
 * literal JSON values through them. Each test compiles its own schema, validates one or more
 * values and compares the count and the JSON Pointers, not the validator's wording. The message
 * cut is tested directly on strings, without a schema.
 */
#include "events/event_data_check.hpp"

#include <gtest/gtest.h>

#include <set>
#include <string>

#include <nlohmann/json.hpp>

#include "core/json_text_reader.hpp"

namespace kelm::events {
namespace {

using nlohmann::json;

// A schema that does not compile is recorded as a failure and gives null. EXPECT is used because
// gtest's ASSERT macros cannot stand in a function that returns a value.
std::shared_ptr<const core::CompiledSchema> compile_event_schema(const json& schema) {
    core::JsonSchemaOptions options;
    options.format_assertion = true;
    auto compiled = core::compile_json_schema(schema, options);
    EXPECT_TRUE(compiled.has_value()) << (compiled ? "" : compiled.error().message);
    return compiled ? *compiled : nullptr;
}

// The result is dereferenced unchecked, so the text must be valid JSON.
json event_json(std::string_view text) { return *core::parse_json_text(text); }

const char* const kPaymentConfirmed = R"({
  "type": "object",
  "required": ["payment_id", "order_id", "amount", "currency"],
  "properties": {
    "payment_id": {"type": "string"},
    "order_id": {"type": "string"},
    "amount": {"type": "number", "exclusiveMinimum": 0},
    "currency": {"type": "string", "pattern": "^[A-Z]{3}$"}
  }
})";

const char* const kTicketSold = R"({
  "type": "object",
  "required": ["order_id", "lines"],
  "properties": {
    "order_id": {"type": "string"},
    "lines": {"type": "array", "items": {
      "type": "object",
      "required": ["seat", "quantity"],
      "properties": {"seat": {"type": "string"}, "quantity": {"type": "integer", "minimum": 1}}
    }}
  }
})";

// With names = 3 the schema requires field_0, field_1 and field_2, so an empty object breaks it
// three times, each time at the root.
json schema_requiring(int names) {
    json required = json::array();
    for (int i = 0; i < names; ++i) required.push_back("field_" + std::to_string(i));
    return {{"type", "object"}, {"required", required}};
}

TEST(EventDataCheck, AValidValueHasNoProblems) {
    auto schema = compile_event_schema(event_json(kTicketSold));
    EXPECT_TRUE(validate_event_data(*schema, event_json(R"({"order_id": "o1", "lines": [{"seat": "A1", "quantity": 2}]})")).empty());
}

TEST(EventDataCheck, KeepsAtMostTwentyProblems) {
    struct Case {
        int broken;
        std::size_t kept;
    };
    // 25 goes past the cap, 20 meets it exactly and 19 stays just below.
    for (const auto& c : {Case{25, 20}, Case{20, 20}, Case{19, 19}, Case{1, 1}}) {
        auto schema = compile_event_schema(schema_requiring(c.broken));
        const auto problems = validate_event_data(*schema, json::object());
        EXPECT_EQ(problems.size(), c.kept) << c.broken;
        for (const auto& p : problems) EXPECT_EQ(p.path, "");
    }
}

TEST(EventDataCheck, AMissingPropertyBelongsToItsObjectAndABoundToItsValue) {
    auto schema = compile_event_schema(event_json(kPaymentConfirmed));
    const auto problems =
        validate_event_data(*schema, event_json(R"({"payment_id": "p1", "amount": -5, "currency": "EUR"})"));
    // Two rules break: order_id is missing, which is reported at the whole object, and -5 breaks
    // exclusiveMinimum at /amount. A set is compared, so the order of the two does not matter
    // here.
    std::set<std::string> paths;
    for (const auto& p : problems) paths.insert(p.path);
    EXPECT_EQ(problems.size(), 2U);
    EXPECT_EQ(paths, (std::set<std::string>{"", "/amount"}));
}

TEST(EventDataCheck, ProblemsInsideLineItemsPointAtTheItem) {
    auto schema = compile_event_schema(event_json(kTicketSold));
    const auto problems = validate_event_data(
        *schema, event_json(R"({"order_id": "o1", "lines": [{"seat": "A1", "quantity": 0}, {"quantity": 1}]})"));
    // Quantity 0 is below the minimum of 1 and is reported at the number; the second line has no
    // seat and is reported at the line itself.
    ASSERT_EQ(problems.size(), 2U);
    EXPECT_EQ(problems[0].path, "/lines/0/quantity");
    EXPECT_EQ(problems[1].path, "/lines/1");
}

TEST(EventDataCheck, ValuesOfEveryTypeCanBeChecked) {
    auto schema = compile_event_schema(event_json(kTicketSold));
    for (const char* text : {"null", "5", "\"x\"", "[]", "true"}) {
        const auto problems = validate_event_data(*schema, event_json(text));
        // One problem each: "required" and "properties" apply to objects alone, so a value of
        // another type breaks just the "type" rule.
        ASSERT_EQ(problems.size(), 1U) << text;
        EXPECT_EQ(problems[0].path, "");
    }
}

TEST(EventDataCheck, LongMessagesAreCutAtThreeHundredCharacters) {
    auto repeat = [](std::string_view piece, int n) {
        std::string out;
        for (int i = 0; i < n; ++i) out += piece;
        return out;
    };
    struct Case {
        std::string message;
        std::string expected;
    };
    // The limit counts characters, not bytes: 300 "é" take 600 bytes and stay whole. In the mixed
    // case, 299 letters and two "€" make 301 characters, so one "€" stays before the ellipsis.
    const Case cases[] = {
        {repeat("a", 300), repeat("a", 300)},
        {repeat("a", 301), repeat("a", 300) + "…"},
        {repeat("é", 300), repeat("é", 300)},
        {repeat("é", 301), repeat("é", 300) + "…"},
        {repeat("a", 299) + "€€", repeat("a", 299) + "€…"},
        {"", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(cut_event_data_message(c.message), c.expected) << c.message.size();
}

}  // namespace
}  // namespace kelm::events
