/*
 * Tests how collection and form schemas are resolved, using an in-memory event catalogue with one
 * extra event type and a small app definition. Expected results are variants: one alternative is
 * the schema, the other the exact error text, and the loops branch on which one a case holds. The
 * cases are chosen mainly for precedence, meaning which source wins when several are given and
 * which problem is reported first. The flat-field test covers the rule that decides what a
 * borrowed schema loses and what an inline schema is refused for.
 */
#include "apps/form_schema.hpp"

#include <gtest/gtest.h>

#include <variant>

#include "apps/apps_test_support.hpp"
#include "events/event_catalogue.hpp"

namespace kelm::apps {
namespace {

using nlohmann::json;
using testing::J;

// The shipped types plus `visit.booked`, whose `guest` no form can show.
std::shared_ptr<events::EventCatalogue> visit_catalogue() {
    auto catalogue = events::EventCatalogue::in_memory();
    release::EventType t;
    t.name = "visit.booked";
    t.description = "A visit was booked";
    t.owner = "Front desk";
    // `guest` is both nested and required, so flattening has to remove it from `properties` and
    // from `required`.
    t.schema = J(R"({"type": "object", "required": ["guest", "day"], "properties": {
        "guest": {"type": "object"}, "day": {"type": "string", "format": "date"}, "party": {"type": "integer"}}})");
    auto registered = catalogue->register_type(std::move(t));
    // EXPECT is used because the fatal ASSERT macros need a function returning void. The message
    // is read only on failure, since a successful result holds no error.
    EXPECT_TRUE(registered) << (registered ? "" : registered.error().message);
    return catalogue;
}

// Begins with the quote that closes the property name, so a case writes `property 'a` in front of
// it.
const std::string kNotFlat =
    "' is not a flat field (forms support string, number, integer, boolean, enum and arrays of enum strings; no "
    "nested objects, $ref or oneOf)";
const std::string kNoSource = "a form needs `schema`, `schema_from`, or a collection_create / collection_update action";

TEST(AppCollectionSchema, InlineOrBorrowedFromTheCatalogue) {
    auto catalogue = visit_catalogue();
    struct Case {
        std::string label;
        json collection;
        // The alternative held tells the loop what to expect. A schema that is itself a string
        // must be written `json("x")`, because a std::string here means an error text.
        std::variant<json, std::string> expected;
    };
    // Taken from the catalogue rather than written out again, so the borrowed case checks that the
    // schema arrives unchanged, with `guest` still in it. Flattening belongs to forms, not to
    // collections.
    const json visit_schema = catalogue->get("visit.booked")->event_type.schema;
    // The first case names an unknown event beside an inline schema and still succeeds, which
    // shows the event is not consulted. An event name that is not text is treated like a missing
    // one, so its message differs from that of an unknown event.
    const std::vector<Case> cases = {
        {"schema wins over the event", J(R"({"schema": {"type": "object"}, "schema_from_event": "nope"})"),
         J(R"({"type": "object"})")},
        {"a string schema is returned as it is", J(R"({"schema": "x"})"), json("x")},
        {"borrowed", J(R"({"schema_from_event": "visit.booked"})"), visit_schema},
        {"unknown event", J(R"({"schema_from_event": "nope.nope"})"),
         std::string("unknown event type 'nope.nope' (see the event catalogue)")},
        {"event name not text", J(R"({"schema_from_event": 5})"),
         std::string("a collection needs `schema` or `schema_from_event`")},
        {"not an object", J("[]"), std::string("a collection needs `schema` or `schema_from_event`")},
    };
    for (const auto& c : cases) {
        auto got = collection_schema(c.collection, *catalogue);
        if (const auto* schema = std::get_if<json>(&c.expected)) {
            // Ends the test before the dereference below; `error()` is evaluated only if there is
            // no schema.
            ASSERT_TRUE(got) << c.label << ": " << got.error();
            EXPECT_EQ(*got, *schema) << c.label;
        } else {
            ASSERT_FALSE(got) << c.label;
            EXPECT_EQ(got.error(), std::get<std::string>(c.expected)) << c.label;
        }
    }
}

TEST(AppFormSchema, FlatFields) {
    struct Case {
        std::string property;
        bool flat;
    };
    // Arrays are flat only when their items offer a fixed choice: `{"type": "string"}` items
    // without an `enum` are refused, and so is an integer `enum`. A list such as `["string",
    // "null"]` does not count as a simple type, so that property needs an `enum` to pass. The last
    // case is the JSON value true, which is not an object.
    const std::vector<Case> cases = {
        {R"({"type": "string", "format": "email"})", true},
        {R"({"type": "integer"})", true},
        {R"({"type": "boolean"})", true},
        {R"({"enum": ["x", "y"]})", true},
        {R"({"type": "array", "items": {"enum": ["x"]}})", true},
        {R"({"type": "array", "items": {"type": "string", "enum": ["x"]}})", true},
        {R"({"type": "array", "items": {"type": ["string"], "enum": ["x"]}})", true},
        {R"({"type": "array", "items": {"type": "integer", "enum": [1]}})", false},
        {R"({"type": "array", "items": {"type": "string"}})", false},
        {R"({"type": "array"})", false},
        {R"({"type": "string", "oneOf": []})", false},
        {R"({"type": "object"})", false},
        {R"({"type": "null"})", false},
        {R"({"$ref": "#/x"})", false},
        {R"({"properties": {}})", false},
        {R"({"type": ["string", "null"]})", false},
        {R"({"type": ["string", "null"], "enum": ["a"]})", true},
        {R"({})", false},
        {"true", false},
    };
    for (const auto& c : cases) EXPECT_EQ(is_flat_form_field(J(c.property)), c.flat) << c.property;
}

TEST(AppFormSchema, ResolutionOfInlineAndBorrowedSchemas) {
    auto catalogue = visit_catalogue();
    // Each odd entry serves a case below: `notes` has a number among its required names, `bare`
    // has no properties, `broken` borrows from an unknown event, `drop_note` has an action type
    // that gives no form, and `add_ghost` writes to a collection that does not exist.
    const json app = J(R"({
        "collections": {
            "visits": {"schema_from_event": "visit.booked"},
            "notes": {"schema": {"type": "object", "required": ["a", 1, "b"],
                                 "properties": {"a": {"type": "string"}, "b": {"type": "number"}}}},
            "broken": {"schema_from_event": "nope"},
            "bare": {"schema": {"required": [1, "a"]}}
        },
        "actions": {
            "add_note": {"type": "collection_create", "collection": "notes"},
            "fix_note": {"type": "collection_update", "collection": "notes"},
            "drop_note": {"type": "collection_delete", "collection": "notes"},
            "add_ghost": {"type": "collection_create", "collection": "ghost"},
            "add_broken": {"type": "collection_create", "collection": "broken"}
        }})");
    // The schema of `visit.booked` without `guest`, which is gone from `required` as well.
    const json visit_form = J(R"({"type": "object", "required": ["day"], "properties": {
        "day": {"type": "string", "format": "date"}, "party": {"type": "integer"}}})");
    // The schema of `notes` with the 1 removed from `required`; both properties are flat, so
    // nothing is dropped.
    const json notes_form = J(R"({"type": "object", "required": ["a", "b"],
                                   "properties": {"a": {"type": "string"}, "b": {"type": "number"}}})");
    struct Case {
        std::string label;
        json form;
        std::variant<FormSchema, std::string> expected;
    };
    // Several cases carry a second fault to fix the order of checks. With `visits` and the unknown
    // event `nope` together, the collection is used and the event raises no error. With type
    // "record" and an unfit property `a`, the type is reported. With `b` and `a` both unfit, `a`
    // is named because keys are sorted. A `broken` collection reports its own error whether it is
    // reached through `schema_from` or an action, while a missing one is named for `schema_from`
    // but not for an action.
    const std::vector<Case> cases = {
        {"borrowed from an event type", J(R"({"schema_from": {"event": "visit.booked"}})"),
         FormSchema{visit_form, {"guest"}}},
        {"collection not text: the event is used", J(R"({"schema_from": {"collection": 5, "event": "visit.booked"}})"),
         FormSchema{visit_form, {"guest"}}},
        {"collection over event", J(R"({"schema_from": {"collection": "visits", "event": "nope"}})"),
         FormSchema{visit_form, {"guest"}}},
        {"required cleaned of non-texts", J(R"({"schema_from": {"collection": "notes"}})"), FormSchema{notes_form, {}}},
        {"required cleaned without properties", J(R"({"schema_from": {"collection": "bare"}})"),
         FormSchema{J(R"({"required": ["a"]})"), {}}},
        {"the action's collection", J(R"({"action": "add_note"})"), FormSchema{notes_form, {}}},
        {"an update action's collection", J(R"({"action": "fix_note"})"), FormSchema{notes_form, {}}},
        {"schema_from not an object", J(R"({"schema_from": "requests"})"),
         std::string("schema_from needs `collection` or `event`")},
        {"schema_from empty", J(R"({"schema_from": {}})"), std::string("schema_from needs `collection` or `event`")},
        {"unknown collection", J(R"({"schema_from": {"collection": "ghost"}})"),
         std::string("schema_from: unknown collection 'ghost'")},
        {"unknown event", J(R"({"schema_from": {"event": "nope"}})"),
         std::string("schema_from: unknown event type 'nope'")},
        {"collection error passed on", J(R"({"schema_from": {"collection": "broken"}})"),
         std::string("unknown event type 'nope' (see the event catalogue)")},
        {"action error passed on", J(R"({"action": "add_broken"})"),
         std::string("unknown event type 'nope' (see the event catalogue)")},
        {"delete action", J(R"({"action": "drop_note"})"), kNoSource},
        {"action on a missing collection", J(R"({"action": "add_ghost"})"), kNoSource},
        {"unknown action", J(R"({"action": "nope"})"), kNoSource},
        {"nothing", J(R"({})"), kNoSource},
        {"inline without properties", J(R"({"schema": {"type": "object"}})"),
         std::string("a form schema needs `properties`")},
        {"inline without type", J(R"({"schema": {"properties": {}}})"), FormSchema{J(R"({"properties": {}})"), {}}},
        {"inline: first property in name order",
         J(R"({"schema": {"type": "object", "properties": {"b": {"type": "object"}, "a": {"$ref": "#/x"}}}})"),
         "property 'a" + kNotFlat},
        {"inline: type before properties", J(R"({"schema": {"type": "record", "properties": {"a": {}}}})"),
         std::string("a form schema must have `type: object`")},
        {"inline not an object", J(R"({"schema": [1]})"), std::string("schema must be an object")},
        {"inline schema wins over schema_from",
         J(R"({"schema": {"properties": {"x": {"enum": [1]}}}, "schema_from": {"event": "visit.booked"}})"),
         FormSchema{J(R"({"properties": {"x": {"enum": [1]}}})"), {}}},
    };
    for (const auto& c : cases) {
        auto got = resolve_form_schema(app, c.form, *catalogue);
        if (const auto* want = std::get_if<FormSchema>(&c.expected)) {
            ASSERT_TRUE(got) << c.label << ": " << got.error();
            // The members are compared one by one because FormSchema defines no equality operator;
            // this also shows which of the two differs.
            EXPECT_EQ(got->schema, want->schema) << c.label;
            EXPECT_EQ(got->dropped, want->dropped) << c.label;
        } else {
            ASSERT_FALSE(got) << c.label;
            EXPECT_EQ(got.error(), std::get<std::string>(c.expected)) << c.label;
        }
    }
}

// The same value given inline would be refused with "schema must be an object". Borrowed from a
// collection it is passed on untouched, so a caller of `resolve_form_schema` cannot rely on a
// successful result holding an object.
TEST(AppFormSchema, BorrowedSchemaThatIsNotAnObjectIsKept) {
    auto catalogue = visit_catalogue();
    const json app = J(R"({"collections": {"odd": {"schema": "x"}}})");
    auto got = resolve_form_schema(app, J(R"({"schema_from": {"collection": "odd"}})"), *catalogue);
    ASSERT_TRUE(got);
    EXPECT_EQ(got->schema, "x");
    EXPECT_TRUE(got->dropped.empty());
}

}  // namespace
}  // namespace kelm::apps
