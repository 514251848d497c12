/*
 * Pins the exact wording and order of the checks on an event type, since callers see these
 * messages. One table drives most of it: each row spoils a valid type in one way and names the
 * message expected back. The remaining tests cover what a passing entry holds, the words for an
 * origin, the shortening of long problem lists and their JSON form.
 */
#include "events/event_type_check.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "core/json_writer.hpp"

namespace kelm::events {
namespace {

using nlohmann::json;

// The smallest type the rows start from: it passes as it stands, so a failure comes from the row's
// own change. The title, object and example are left unset because none of them is required.
release::EventType good_type() {
    release::EventType t;
    t.name = "payment.confirmed";
    t.description = "A payment was confirmed";
    t.owner = "Finance";
    t.schema = json{{"type", "object"}};
    return t;
}

// `count` required members named m00, m01, ...
json requiring(int count) {
    // Checked against an empty object, each absent name is one violation, so `count` sets how many
    // problems the example produces.
    json required = json::array();
    for (int i = 0; i < count; ++i) required.push_back(fmt::format("m{:02}", i));
    return json{{"type", "object"}, {"required", required}};
}

// Runs the whole check on a copy, as the callee takes its argument by value, and reduces the
// outcome to one string. The marker for success is in angle brackets so that it cannot be confused
// with a real message.
std::string message_of(const release::EventType& type) {
    auto entry = validate_event_type(type, EventTypeOrigin::custom);
    return entry ? std::string("<passes>") : entry.error().message;
}

TEST(ValidateEventType, TheFirstBrokenRuleOnly) {
    const std::string bad_name =
        "'Payment' is not an event type name like `payment.confirmed` (lower-case words joined by dots)";
    const std::string too_long = "`title`, `owner` and `description` are limited to 2000 characters";
    // A well-formed dotted name of 97 bytes, and one of 96.
    const std::string name96 = "a." + std::string(94, 'b');
    // This pair fixes the name's length limit from both sides: 2 + 94 bytes passes and 2 + 95 is
    // refused.
    const std::string name97 = "a." + std::string(95, 'b');
    // Compact text of exactly 262,144 bytes: {"description":"..."}.
    const json schema_at_limit = {{"description", std::string(262144 - 18, 'x')}};
    // The braces, quotes, colon and member name take 18 bytes, so 262,144 - 17 letters give a text
    // of 262,145 bytes, the first size refused.
    const json schema_over_limit = {{"description", std::string(262144 - 17, 'x')}};
    // 2000 characters of two bytes each.
    std::string title2000;
    for (int i = 0; i < 2000; ++i) title2000 += "é";

    struct Case {
        const char* name;
        std::function<void(release::EventType&)> change;
        // Compared in full, unless it ends with ": " (then it is the start of the message) or
        // starts with " (+" (then it is the end). A complete message ending in ": " would
        // therefore be matched too loosely.
        std::string expected;
    };
    const Case cases[] = {
        {"a good type", [](auto&) {}, "<passes>"},
        {"name and owner both broken: the name is reported",
         [](auto& t) {
             t.name = "Payment";
             t.owner = " ";
         },
         bad_name},
        {"blank owner and description: the owner is reported",
         [](auto& t) {
             // Only the owner's message is expected, because its check comes before the
             // description's.
             t.owner = "\t";
             t.description = "\u3000";
         },
         "`owner` is required: the team accountable for the event"},
        {"blank description", [](auto& t) { t.description = "  "; }, "`description` is required"},
        {"97-byte name", [&](auto& t) { t.name = name97; },
         "'" + name97 + "' is not an event type name like `payment.confirmed` (lower-case words joined by dots)"},
        {"96-byte name", [&](auto& t) { t.name = name96; }, "<passes>"},
        {"no dot", [](auto& t) { t.name = "payment"; },
         "'payment' is not an event type name like `payment.confirmed` (lower-case words joined by dots)"},
        {"empty title and object pass",
         [](auto& t) {
             // The title is checked for length alone and the object not at all, so empty text is
             // accepted in both.
             t.title = "";
             t.object = "";
         },
         "<passes>"},
        {"title of 2001 characters", [](auto& t) { t.title = std::string(2001, 't'); }, too_long},
        {"owner of 2001 characters", [](auto& t) { t.owner = std::string(2001, 'o'); }, too_long},
        {"description of 2001 characters", [](auto& t) { t.description = std::string(2001, 'd'); }, too_long},
        {"title of 2000 characters in 4000 bytes", [&](auto& t) { t.title = title2000; }, "<passes>"},
        {"version 0", [](auto& t) { t.version = 0; }, "`version` starts at 1"},
        {"schema true", [](auto& t) { t.schema = true; }, "`schema` must be a JSON Schema object"},
        {"schema false", [](auto& t) { t.schema = false; }, "`schema` must be a JSON Schema object"},
        {"schema array", [](auto& t) { t.schema = json::array(); }, "`schema` must be a JSON Schema object"},
        {"schema string", [](auto& t) { t.schema = "object"; }, "`schema` must be a JSON Schema object"},
        {"empty schema", [](auto& t) { t.schema = json::object(); }, "<passes>"},
        {"schema of exactly 256 KiB", [&](auto& t) { t.schema = schema_at_limit; }, "<passes>"},
        {"schema one byte over", [&](auto& t) { t.schema = schema_over_limit; }, "`schema` is larger than 256 KiB"},
        {"schema that does not compile",
         [](auto& t) {
             // `type` takes a name or a list of names, so the number 5 passes the object and size
             // checks and is first refused by the compiler.
             t.schema = json{{"type", 5}};
         },
         "`schema` is not a valid JSON Schema: "},
        {"recursive schema",
         [](auto& t) {
             // Eight members each refer back to the root, so the possible paths multiply by eight
             // per level: 8, 64, 512 and so on. The schema itself compiles; it is the listing of
             // sensitive fields that gives up.
             t.schema = json::parse(R"({"properties":{"a":{"$ref":"#"},"b":{"$ref":"#"},"c":{"$ref":"#"},
               "d":{"$ref":"#"},"e":{"$ref":"#"},"f":{"$ref":"#"},"g":{"$ref":"#"},"h":{"$ref":"#"}}})");
         },
         "`schema` is too recursive to list its personal-data fields"},
        {"a field behind a resource the masking cannot follow",
         [](auto& t) {
             // The reference resolves through the `$id` inside `$defs`, so compilation succeeds.
             // The refusal comes from the later step, which keeps the sensitive `email` from being
             // left off the list unnoticed.
             t.schema = json::parse(R"({"type":"object","properties":{"customer":{"$ref":"https://example.com/c"}},
               "$defs":{"c":{"$id":"https://example.com/c","type":"object",
               "properties":{"email":{"type":"string","x-sensitive":true}}}}})");
         },
         "`schema` has the `$ref` \"https://example.com/c\": personal-data fields are found through `#` references "
         "into the root schema only, so a field it marks there could go unmasked"},
        {"null example is none", [](auto& t) { t.example = json(nullptr); }, "<passes>"},
        {"example breaking one rule",
         [](auto& t) {
             t.schema = json::parse(R"({"type":"object","properties":{"amount":{"type":"number","minimum":0}}})");
             t.example = json{{"amount", -5}};
         },
         "`example` does not match event type 'payment.confirmed': /amount: "},
        {"example breaking seven rules",
         [](auto& t) {
             // Seven violations less the five shown leave the two in the expected ending.
             t.schema = requiring(7);
             t.example = json::object();
         },
         " (+2 more)"},
        {"example breaking 25 rules: 20 collected",
         [](auto& t) {
             // Collection stops at 20 problems, so the remainder is 20 - 5 = 15 and not 25 - 5 =
             // 20.
             t.schema = requiring(25);
             t.example = json::object();
         },
         " (+15 more)"},
        {"a date format is asserted",
         [](auto& t) {
             // The value is a string, so `type` is satisfied and only the asserted `format` can
             // refuse month 13 and day 45.
             t.schema = json::parse(R"({"properties":{"d":{"type":"string","format":"date"}}})");
             t.example = json{{"d", "2026-13-45"}};
         },
         "`example` does not match event type 'payment.confirmed': /d: "},
    };
    for (const auto& c : cases) {
        // Built anew for every row, so one row's change cannot reach the next.
        release::EventType type = good_type();
        c.change(type);
        const std::string got = message_of(type);
        const std::string& want = c.expected;
        // Messages whose tail is the validator's own words are pinned by
        // their start, or by their end where the count matters.
        if (want.starts_with(" (+"))
            EXPECT_TRUE(got.ends_with(want) && got.starts_with("`example` does not match event type"))
                << c.name << ": " << got;
        else if (want.ends_with(": "))
            EXPECT_TRUE(got.starts_with(want) && got.size() > want.size()) << c.name << ": " << got;
        else
            EXPECT_EQ(got, want) << c.name;
    }
}

// The schema puts one marked field at the top level and one inside array items, so the listing has
// to walk both `properties` and `items`.
TEST(ValidateEventType, TheEntryKeepsTheTypeItsOriginAndItsSensitiveFields) {
    release::EventType type = good_type();
    type.schema = json::parse(R"({"type":"object","properties":{"email":{"type":"string","x-sensitive":true},
      "lines":{"type":"array","items":{"properties":{"holder":{"x-sensitive":true}}}}}})");
    type.example = json{{"email", "a@b.example"}};
    // Copied before the move below, which leaves `type` unfit for comparison.
    const release::EventType given = type;
    auto entry = validate_event_type(std::move(type), EventTypeOrigin::override);
    ASSERT_TRUE(entry) << entry.error().message;
    EXPECT_EQ((*entry)->event_type, given);
    EXPECT_EQ((*entry)->origin, EventTypeOrigin::override);
    ASSERT_EQ((*entry)->sensitive_fields.size(), 2U);
    EXPECT_EQ(join_field_path((*entry)->sensitive_fields[0]), "email");
    // The "[]" stands for the step into the array's items, so one path covers the holder of every
    // line.
    EXPECT_EQ(join_field_path((*entry)->sensitive_fields[1]), "lines[].holder");
    EXPECT_TRUE(validate_event_data(**entry, json{{"email", "x@y.example"}}).empty());
    // A number where a string is required is one violation, which shows that the entry's validator
    // still works after the check has returned.
    EXPECT_EQ(validate_event_data(**entry, json{{"email", 5}}).size(), 1U);
}

TEST(EventTypeOrigin, WritesItsWord) {
    EXPECT_EQ(event_type_origin_text(EventTypeOrigin::default_), "default");
    EXPECT_EQ(event_type_origin_text(EventTypeOrigin::custom), "custom");
    EXPECT_EQ(event_type_origin_text(EventTypeOrigin::override), "override");
    // JSON text takes its words from the `EnumInfo` table and the calls above take theirs from the
    // switch, so the two lists must be kept in agreement.
    EXPECT_EQ(core::write_json_text(EventTypeOrigin::override), "\"override\"");
    EXPECT_EQ(core::read_json_text<EventTypeOrigin>("\"default\""), EventTypeOrigin::default_);
}

TEST(FormatEventTypeMismatch, ShowsFiveAndCountsTheRest) {
    struct Case {
        std::vector<EventDataProblem> problems;
        const char* text;
    };
    // The last two rows sit on either side of the limit: five problems have no tail, while a sixth
    // adds " (+1 more)". A problem with an empty path shows its message alone, without a leading
    // colon.
    const Case cases[] = {
        {{{"", "a"}}, "does not match event type 't.x': a"},
        {{{"/amount", "too small"}, {"", "b"}}, "does not match event type 't.x': /amount: too small; b"},
        {{{"", "a"}, {"", "b"}, {"", "c"}, {"", "d"}, {"", "e"}}, "does not match event type 't.x': a; b; c; d; e"},
        {{{"", "a"}, {"", "b"}, {"", "c"}, {"", "d"}, {"", "e"}, {"", "f"}},
         "does not match event type 't.x': a; b; c; d; e (+1 more)"},
    };
    for (const auto& c : cases) EXPECT_EQ(format_event_type_mismatch("t.x", c.problems), c.text);
}

// A problem at the root keeps its empty `path` in the output, and an empty list becomes an empty
// array, not null.
TEST(ValidationErrorsToJson, ObjectsOfMessageAndPathInListOrder) {
    EXPECT_EQ(core::to_json_text(validation_errors_to_json({{"/a", "x"}, {"", "y"}})),
              R"([{"message":"x","path":"/a"},{"message":"y","path":""}])");
    EXPECT_EQ(core::to_json_text(validation_errors_to_json({})), "[]");
}

}  // namespace
}  // namespace kelm::events
