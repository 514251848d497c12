/*
 * Pins down the edges of the record helpers: the exact byte limit, who is blamed for a bad schema,
 * the cut in the number of findings, and the fall-backs for odd input. The field, id and reply
 * tests run over tables whose rows pair an input with the wanted result. The helpers are called
 * directly, with JSON built in place, so no store or running app is needed.
 */
#include "apps/records/record_helpers.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace kelm::apps::records {
namespace {

using nlohmann::json;

// The wrapper is six bytes before the text and two after it. With kMaxRecordBytes - 8 letters the
// record is exactly 262144 bytes and passes; one more letter makes 262145 and is refused.
TEST(ValidateAppRecord, TheSizeIsMeasuredOnTheCompactText) {
    // {"t":"..."} is 8 bytes around the text.
    const json exact = {{"t", std::string(kMaxRecordBytes - 8, 'x')}};
    EXPECT_TRUE(validate_app_record(json::object(), exact));
    const json over = {{"t", std::string(kMaxRecordBytes - 7, 'x')}};
    auto refused = validate_app_record(json::object(), over);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind, AppErrorKind::Invalid);
    EXPECT_EQ(refused.error().message, "the record is larger than 256 KiB");
    // The size comes before the schema: an oversized record never reaches it.
    EXPECT_EQ(validate_app_record(json{{"type", "nope"}}, over).error().kind, AppErrorKind::Invalid);
}

TEST(ValidateAppRecord, ASchemaThatDoesNotCompileIsTheServersFault) {
    // The pattern is a group that is opened and not closed, so it is no valid regular expression.
    // The record itself would fit the schema's type, which leaves the schema as the only cause of
    // the failure.
    const json schema = {{"type", "object"}, {"properties", {{"code", {{"type", "string"}, {"pattern", "("}}}}}};
    auto r = validate_app_record(schema, json{{"code", "a"}});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, AppErrorKind::Internal);
    // Searching backwards from position 0 can match only at the start, so this is a prefix test.
    // The size check after it makes sure the compiler's own explanation follows the prefix.
    EXPECT_EQ(r.error().message.rfind("the collection schema is invalid: ", 0), 0U) << r.error().message;
    EXPECT_GT(r.error().message.size(), std::string("the collection schema is invalid: ").size());
}

TEST(ValidateAppRecord, FindingsAreCutAtTwentyAndFormatsAsserted) {
    json properties = json::object();
    json record = json::object();
    for (int i = 0; i < 30; ++i) {
        // Starting at 100 gives each name the same width, so the key order of the JSON object
        // equals the numeric order. Of the findings for f100 to f129 the first twenty are kept,
        // which ends at f119.
        const std::string name = "f" + std::to_string(100 + i);
        properties[name] = {{"type", "integer"}};
        record[name] = "text";
    }
    auto r = validate_app_record(json{{"type", "object"}, {"properties", properties}}, record);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, AppErrorKind::SchemaMismatch);
    ASSERT_EQ(r.error().problems.size(), 20U);
    EXPECT_EQ(r.error().problems.front().path, "/f100");
    EXPECT_EQ(r.error().problems.back().path, "/f119");

    // JSON Schema lets a validator treat `format` as a mere annotation; the first date would then
    // pass as a plain string. The refusal shows that the assertion option takes effect.
    const json dated = {{"type", "object"}, {"properties", {{"due", {{"type", "string"}, {"format", "date"}}}}}};
    auto bad_day = validate_app_record(dated, json{{"due", "31/12/26"}});
    ASSERT_FALSE(bad_day);
    ASSERT_EQ(bad_day.error().problems.size(), 1U);
    EXPECT_EQ(bad_day.error().problems[0].path, "/due");
    EXPECT_TRUE(validate_app_record(dated, json{{"due", "2026-12-31"}}));
}

TEST(SchemaInputFields, KeepsNamedMembersAndNeverSystemOnes) {
    const json input = {{"_id", "x"}, {"title", "t"}, {"colour", "red"}, {"_rev", 3}};
    struct Case {
        json schema;
        json want;
    };
    // The first schema names `_id` and it is still dropped. An empty `properties` drops
    // everything, while a missing or malformed one keeps both ordinary members.
    const Case cases[] = {
        {{{"properties", {{"title", {{"type", "string"}}}, {"_id", json::object()}}}}, {{"title", "t"}}},
        {{{"properties", json::object()}}, json::object()},
        {{{"type", "object"}}, {{"title", "t"}, {"colour", "red"}}},
        {{{"properties", "not an object"}}, {{"title", "t"}, {"colour", "red"}}},
    };
    for (const auto& c : cases) EXPECT_EQ(schema_input_fields(input, c.schema), c.want) << c.schema.dump();
    // An input that is no object gives an empty object, not null, so callers can iterate over the
    // result or add to it.
    EXPECT_EQ(schema_input_fields(json::array({1}), json::object()), json::object());
}

TEST(CollectionRecordId, TheIdMustBeANonEmptyText) {
    struct Case {
        json action;
        json input;
        std::optional<std::string> want;
    };
    // The second row carries both `key` and `id` to show that the action's own template wins over
    // the default. The number 7 is refused although it could be written as text.
    const Case cases[] = {
        {json::object(), {{"id", "r1"}}, "r1"},
        {{{"id", "${input.key}"}}, {{"key", "k9"}, {"id", "r1"}}, "k9"},
        {{{"id", "fixed"}}, json::object(), "fixed"},
        {json::object(), {{"id", ""}}, std::nullopt},
        {json::object(), {{"id", 7}}, std::nullopt},
        {json::object(), json::object(), std::nullopt},
        // An empty `id` member is the template, not a fall-back to the input.
        {{{"id", ""}}, {{"id", "r1"}}, std::nullopt},
    };
    for (const auto& c : cases) {
        const json context = {{"input", c.input}};
        auto id = collection_record_id(c.action, context);
        if (c.want) {
            EXPECT_EQ(id.value(), *c.want);
        } else {
            ASSERT_FALSE(id) << c.action.dump() << c.input.dump();
            EXPECT_EQ(id.error().kind, AppErrorKind::Invalid);
            EXPECT_EQ(id.error().message, "the record id is missing (send `input.id`)");
        }
    }
}

TEST(AppErrorFromReply, StatusesPickTheKind) {
    struct Case {
        std::uint16_t status;
        json body;
        AppErrorKind kind;
        std::string message;
    };
    // An empty `error` text is kept as it is, whereas a number there, or a body that is no object,
    // falls back to the fixed message. 502 and 600 lie on either side of the 5xx range's upper
    // end.
    const Case cases[] = {
        {400, {{"error", "bad day"}}, AppErrorKind::Invalid, "bad day"},
        {502, json::object(), AppErrorKind::Internal, "the request failed"},
        {403, {{"error", ""}}, AppErrorKind::Denied, ""},
        {404, {{"error", 5}}, AppErrorKind::NotFound, "the request failed"},
        {409, "text body", AppErrorKind::Conflict, "the request failed"},
        {503, {{"error", "busy"}}, AppErrorKind::Unavailable, "busy"},
        {500, {{"error", "boom"}}, AppErrorKind::Internal, "boom"},
        {600, json::object(), AppErrorKind::Invalid, "the request failed"},
    };
    // Taken by value because the body is moved into the call, which a reference to the const table
    // would not allow.
    for (auto c : cases) {
        const AppError e = app_error_from_reply(c.status, std::move(c.body));
        EXPECT_EQ(e.kind, c.kind) << c.status;
        EXPECT_EQ(e.message, c.message) << c.status;
    }
}

}  // namespace
}  // namespace kelm::apps::records
