/*
 * Pins how event types are read from and written to JSON, as a stored record, in a batch and as a
 * body without a name, and how two of them compare. The tests read JSON text and check the members
 * and the text written back, or the error's message and path. The stored form and the request body
 * part ways on a null version: the first refuses it, the second takes it as 1.
 */
#include "release/event_type.hpp"

#include <gtest/gtest.h>

#include <string>

#include <nlohmann/json.hpp>

namespace kelm::release {
namespace {

// The reading error with its path in front and without the position suffix.
template <class T>
std::string json_error(const char* text) {
    auto r = core::read_json_text<T>(text);
    // A marker text instead of an empty one: a case that reads without error then fails with a
    // telling mismatch.
    if (r) return "<read without error>";
    std::string out = r.error().with_path();
    // Cuts at the last " at line ", so the expected messages need no positions; a message without
    // that suffix stays whole.
    if (auto at = out.rfind(" at line "); at != std::string::npos) out.erase(at);
    return out;
}

TEST(EventType, ReadsBatchElementsKeepingTheSchemaAsGiven) {
    // The unknown keys `examples` and `Name` do not stop the read, and `Name` neither replaces
    // `name` nor counts as its duplicate. The second item has its keys in another order, empty
    // strings for required members and a boolean as schema: required means given, not filled.
    auto b = core::read_json_text<EventTypeBatch>(
        R"({"events":[{"name":"payment.confirmed","description":"d","owner":"finance",)"
        R"("schema":{"type":"object","required":["amount"]},"examples":[1],"Name":"x"},)"
        R"({"schema":true,"owner":"","description":"","name":"order.placed"}]})");
    ASSERT_TRUE(b) << b.error().with_path();
    ASSERT_EQ(b->events.size(), 2u);
    EXPECT_EQ(b->events[0].name, "payment.confirmed");
    EXPECT_EQ(b->events[0].schema, nlohmann::json::parse(R"({"type":"object","required":["amount"]})"));
    EXPECT_EQ(b->events[1].schema, nlohmann::json(true));
    // An item without a version is saved as version 1.
    EXPECT_EQ(
        core::write_json_text(EventTypeItem(b->events[1]).typed()),
        R"({"name":"order.placed","title":"","description":"","owner":"","object":"","version":1,"schema":true})");
}

TEST(EventType, RefusesIncompleteOrRepeatedKeys) {
    struct Case {
        const char* json;
        const char* message;
    };
    // Indexes in the paths count from 0. A missing or repeated key is reported at the object that
    // holds it, as in `events[0]`, while a value of the wrong type is reported at the member
    // itself, as in `events[0].name`.
    const Case cases[] = {
        // Several keys missing: the first of name, description, owner, schema is named.
        {R"({"events":[{"name":"a.b","description":"d","owner":"o","schema":{}},{"name":"c.d","schema":{}}]})",
         "events[1]: missing field `description`"},
        {R"({"events":[{}]})", "events[0]: missing field `name`"},
        {R"({"events":[{"name":"a.b","description":"d","schema":{}}]})", "events[0]: missing field `owner`"},
        {R"({"events":[{"name":"a.b","description":"d","owner":"o"}]})", "events[0]: missing field `schema`"},
        // Given as null, the schema is present.
        {R"({"events":[{"name":"a.b","description":"d","owner":"o","schema":null,"schema":{}}]})",
         "events[0]: duplicate field `schema`"},
        {R"({"events":[{"name":"a.b","name":"a.c","description":"d","owner":"o","schema":{}}]})",
         "events[0]: duplicate field `name`"},
        {R"({"events":[{"name":7,"description":"d","owner":"o","schema":{}}]})",
         "events[0].name: invalid type: integer `7`, expected a string"},
        {R"({"events":[{"name":"a.b","description":null,"owner":"o","schema":{}}]})",
         "events[0].description: invalid type: null, expected a string"},
        {R"({"events":["a.b"]})", "events[0]: invalid type: string \"a.b\", expected struct EventType"},
        {R"({"events":{}})", "events: invalid type: map, expected a sequence"},
        {R"({})", "missing field `events`"},
    };
    for (const auto& c : cases) EXPECT_EQ(json_error<EventTypeBatch>(c.json), c.message) << c.json;
}

TEST(EventType, TheWholeRecordInFieldOrderWithDefaultsForTheOptionalMembers) {
    // The keys come in reverse, yet the record is written in the order of its field list. Inside
    // `example` the keys come out sorted, `a` before `b`, because `nlohmann::json` keeps object
    // keys in sorted order.
    auto full = core::read_json_text<EventType>(
        R"({"example":{"b":1,"a":2},"schema":{"type":"object"},"version":3,"object":"payment","owner":"o",)"
        R"("description":"d","title":"Paid","name":"payment.confirmed"})");
    ASSERT_TRUE(full) << full.error().with_path();
    EXPECT_EQ(core::write_json_text(*full),
              R"({"name":"payment.confirmed","title":"Paid","description":"d","owner":"o","object":"payment",)"
              R"("version":3,"schema":{"type":"object"},"example":{"a":2,"b":1}})");

    // A null example reads as none and is left out when written, whereas an empty title or object
    // is still written.
    auto bare = core::read_json_text<EventType>(R"({"name":"a.b","description":"d","owner":"o","schema":{},)"
                                                R"("example":null})");
    ASSERT_TRUE(bare) << bare.error().with_path();
    EXPECT_EQ(bare->version, 1U);
    EXPECT_EQ(bare->title, "");
    EXPECT_FALSE(bare->example.has_value());
    EXPECT_EQ(core::write_json_text(*bare),
              R"({"name":"a.b","title":"","description":"d","owner":"o","object":"","version":1,"schema":{}})");

    auto body = core::read_json_text<TypeBody>(R"({"description":"d","owner":"o","schema":{},"version":2})");
    ASSERT_TRUE(body) << body.error().with_path();
    // `named` can be called on an rvalue only and moves the members out, so `body` is not read
    // after this line.
    const EventType named = std::move(*body).named("a.b");
    EXPECT_EQ(named.name, "a.b");
    EXPECT_EQ(named.version, 2U);

    // A request body's null version is version 1, as an absent one is; the
    // stored form above keeps refusing null.
    for (const char* version : {R"(,"version":null)", ""}) {
        auto plain = core::read_json_text<TypeBody>(std::string(R"({"description":"d","owner":"o","schema":{})") +
                                                    version + "}");
        ASSERT_TRUE(plain) << version << ": " << plain.error().with_path();
        EXPECT_EQ(std::move(*plain).named("a.b").version, 1U) << version;
    }
}

TEST(EventType, AVersionMustBeAnUnsigned32BitInteger) {
    // The text stops after the `version` key; a value and the closing brace complete it.
    const std::string base = R"({"name":"a.b","description":"d","owner":"o","schema":{},"version":)";
    // 4294967296 is 2^32, one more than 32 bits hold; a wrapping read would have turned it into 0.
    for (const char* bad : {"-1", "1.5", "4294967296", "\"1\"", "null"}) {
        auto r = core::read_json_text<EventType>(base + bad + "}");
        ASSERT_FALSE(r) << bad;
        EXPECT_EQ(r.error().path, "version") << bad;
    }
    // 2^32 - 1 is the largest value the member holds and must come through unchanged.
    auto top = core::read_json_text<EventType>(base + "4294967295}");
    ASSERT_TRUE(top);
    EXPECT_EQ(top->version, 4294967295U);
}

TEST(EventType, SameEventTypeTellsNumberKindsApart) {
    EventType a{.name = "a.b", .description = "d", .owner = "o", .schema = nlohmann::json{{"maximum", 1}}};
    EventType b = a;
    EXPECT_TRUE(same_event_type(a, b));
    // The library's own `==` takes the integer 1 and the floating-point 1.0 as equal, so a
    // comparison through `EventType`'s defaulted operator would miss this change.
    b.schema = nlohmann::json{{"maximum", 1.0}};
    EXPECT_FALSE(same_event_type(a, b));
    // Starting again from `a` leaves one difference at a time, so a result of false can be pinned
    // on it.
    b = a;
    // An empty object is still an example, unlike none at all.
    b.example = nlohmann::json::object();
    EXPECT_FALSE(same_event_type(a, b));
    b = a;
    b.title = "t";
    EXPECT_FALSE(same_event_type(a, b));
}

}  // namespace
}  // namespace kelm::release
