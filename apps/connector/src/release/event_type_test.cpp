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
    if (r) return "<read without error>";
    std::string out = r.error().with_path();
    if (auto at = out.rfind(" at line "); at != std::string::npos) out.erase(at);
    return out;
}

TEST(EventType, ReadsBatchElementsKeepingTheSchemaAsGiven) {
    auto b = core::read_json_text<EventTypeBatch>(
        R"({"events":[{"name":"payment.confirmed","description":"d","owner":"finance",)"
        R"("schema":{"type":"object","required":["amount"]},"examples":[1],"Name":"x"},)"
        R"({"schema":true,"owner":"","description":"","name":"order.placed"}]})");
    ASSERT_TRUE(b) << b.error().with_path();
    ASSERT_EQ(b->events.size(), 2u);
    EXPECT_EQ(b->events[0].name, "payment.confirmed");
    EXPECT_EQ(b->events[0].schema, nlohmann::json::parse(R"({"type":"object","required":["amount"]})"));
    EXPECT_EQ(b->events[1].schema, nlohmann::json(true));
    EXPECT_EQ(core::write_json_text(b->events[1]),
              R"({"name":"order.placed","description":"","owner":"","schema":true})");
}

TEST(EventType, RefusesIncompleteOrRepeatedKeys) {
    struct Case {
        const char* json;
        const char* message;
    };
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

}  // namespace
}  // namespace kelm::release
