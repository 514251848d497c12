/*
 * Exercises the event envelope from several sides: validation of a built event, recognition of an
 * envelope in raw JSON, writing and reading, new ids, field-path text and the published schema.
 * Cases mostly start from one valid event or object and change a single thing, so a failure points
 * at one rule. Reading and validating are separate steps here: reading settles which keys are
 * present, their JSON types and the time, while the rules on the fields' content belong to
 * validate_event_envelope.
 */
#include "events/business_event.hpp"

#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace kelm::events {
namespace {

// The valid baseline the cases change. `subject` and `correlation_id` stay unset, which the test
// of the written optionals relies on; the seconds stand for 2026-03-02T02:31:12Z, the time
// expected there.
BusinessEvent good_event() {
    BusinessEvent e;
    e.event_id = "evt-1";
    e.type = "payment.confirmed";
    e.source = "webhook:doku";
    e.occurred_at = core::Instant{1772418672, 0};
    e.data = nlohmann::json::object({{"amount", 10}});
    return e;
}

struct EnvelopeCase {
    const char* name;
    // A plain function pointer, so the lambdas in the table must capture nothing.
    void (*change)(BusinessEvent&);
    const char* message;  // empty: valid
};

// Two cases break two rules at once and so fix the order of the checks: the id is judged before
// the type, and the source before the data.
TEST(BusinessEvent, ValidateReportsTheFirstBrokenRule) {
    // Follows the quoted name in the message. A type that is one byte too long gets this same text
    // as a malformed one: 48 + 1 + 48 = 97 bytes is refused, while 47 + 1 + 48 = 96 passes.
    const std::string type_message_tail =
        "' is not an event type name like `payment.confirmed` (lower-case words joined by dots)";
    const std::string id_message = "`event_id` must be 1-256 characters";
    const EnvelopeCase cases[] = {
        {"valid", [](BusinessEvent&) {}, ""},
        {"id of 256 chars", [](BusinessEvent& e) { e.event_id = std::string(256, 'a'); }, ""},
        {"id of 256 two-byte chars",
         [](BusinessEvent& e) {
             // Each round appends one character of two UTF-8 bytes, so the id ends at 256
             // characters but 512 bytes. It must pass, because the limit counts characters.
             e.event_id.clear();
             for (int i = 0; i < 256; ++i) e.event_id += "\xC3\xA9";
         },
         ""},
        {"id of 257 chars", [](BusinessEvent& e) { e.event_id = std::string(257, 'a'); }, "id"},
        {"id of blanks", [](BusinessEvent& e) { e.event_id = "   "; }, "id"},
        {"id of unicode blanks", [](BusinessEvent& e) { e.event_id = "\xE3\x80\x80\t"; }, "id"},
        {"empty id and bad type",
         [](BusinessEvent& e) {
             e.event_id = "";
             e.type = "payment";
         },
         "id"},
        {"type without dot", [](BusinessEvent& e) { e.type = "payment"; }, "type"},
        {"type upper case", [](BusinessEvent& e) { e.type = "Payment.confirmed"; }, "type"},
        {"type two dots", [](BusinessEvent& e) { e.type = "payment..confirmed"; }, "type"},
        {"type part starts with digit", [](BusinessEvent& e) { e.type = "payment.1confirmed"; }, "type"},
        {"type part starts with underscore", [](BusinessEvent& e) { e.type = "payment._confirmed"; }, "type"},
        {"type leading dot", [](BusinessEvent& e) { e.type = ".payment.confirmed"; }, "type"},
        {"type trailing dot", [](BusinessEvent& e) { e.type = "payment.confirmed."; }, "type"},
        {"type with underscore", [](BusinessEvent& e) { e.type = "sales.daily_summary"; }, ""},
        {"type of three parts", [](BusinessEvent& e) { e.type = "a.b.c"; }, ""},
        {"type of 96 bytes", [](BusinessEvent& e) { e.type = std::string(47, 'a') + "." + std::string(48, 'b'); }, ""},
        {"type of 97 bytes", [](BusinessEvent& e) { e.type = std::string(48, 'a') + "." + std::string(48, 'b'); },
         "type"},
        {"source of blanks", [](BusinessEvent& e) { e.source = "  "; }, "`source` must not be empty"},
        {"source empty", [](BusinessEvent& e) { e.source = ""; }, "`source` must not be empty"},
        {"data array", [](BusinessEvent& e) { e.data = nlohmann::json::array(); }, "`data` must be a JSON object"},
        {"data string", [](BusinessEvent& e) { e.data = "x"; }, "`data` must be a JSON object"},
        {"data null", [](BusinessEvent& e) { e.data = nullptr; }, "`data` must be a JSON object"},
        {"blank source and bad data",
         [](BusinessEvent& e) {
             e.source = " ";
             e.data = 1;
         },
         "`source` must not be empty"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case gets a fresh event, so that one change does not carry over into the next.
        auto e = good_event();
        c.change(e);
        auto r = validate_event_envelope(e);
        std::string expected = c.message;
        // `id` and `type` in the table are short forms, replaced here by the full messages; other
        // texts are compared as they stand.
        if (expected == "id") expected = id_message;
        // Built after the change, because the message quotes the changed type: for `payment` it
        // begins "`type` 'payment' is not an event type name".
        if (expected == "type") expected = "`type` '" + e.type + type_message_tail;
        if (expected.empty()) {
            // The streamed text is evaluated only when the check fails, so r.error() is not
            // touched on a valid result.
            EXPECT_TRUE(r.has_value()) << r.error().message;
        } else {
            ASSERT_FALSE(r.has_value());
            EXPECT_EQ(r.error().message, expected);
        }
    }
}

// Presence alone counts: the first case passes with a number, a null and a string that is no time
// as its values, and without `source`. An array that merely lists the four names is no envelope.
TEST(BusinessEvent, IsEnvelopeNeedsTheFourKeysButNotSource) {
    struct Case {
        nlohmann::json value;
        bool envelope;
    };
    const Case cases[] = {
        {{{"event_id", 1}, {"type", nullptr}, {"occurred_at", "x"}, {"data", 2}}, true},
        {{{"event_id", "a"}, {"type", "b.c"}, {"source", "s"}, {"data", {}}}, false},
        {{{"event_id", "a"}, {"type", "b.c"}, {"occurred_at", "t"}}, false},
        {nlohmann::json::object(), false},
        {nlohmann::json::array({"event_id", "type", "occurred_at", "data"}), false},
    };
    for (const auto& c : cases) EXPECT_EQ(is_event_envelope(c.value), c.envelope) << c.value.dump();
}

TEST(BusinessEvent, ToJsonWritesMillisecondsUtcAndOnlyPresentOptionals) {
    auto e = good_event();
    // Of 123,456,789 nanoseconds the text keeps .123; what lies below a millisecond is lost in
    // writing.
    e.occurred_at.nanos = 123'456'789;
    auto j = e.to_json();
    // The whole text can be compared because nlohmann::json keeps object keys sorted, whatever
    // order they were added in.
    EXPECT_EQ(j.dump(), R"({"data":{"amount":10},"event_id":"evt-1","occurred_at":"2026-03-02T02:31:12.123Z",)"
                        R"("source":"webhook:doku","type":"payment.confirmed"})");
    EXPECT_FALSE(j.contains("subject"));
    EXPECT_FALSE(j.contains("correlation_id"));

    e.subject = "order-7";
    // Being set is what decides, not having content: an empty correlation id is still written.
    e.correlation_id = "";
    j = e.to_json();
    EXPECT_EQ(j.at("subject"), "order-7");
    EXPECT_EQ(j.at("correlation_id"), "");
}

TEST(BusinessEvent, ReadingConvertsTheOffsetToUtcAndIgnoresOtherKeys) {
    nlohmann::json in = {{"event_id", "e1"},   {"type", "payment.confirmed"},
                         {"source", "s"},      {"occurred_at", "2026-03-02T09:31:12+07:00"},
                         {"data", {{"a", 1}}}, {"extra", true}};
    auto e = read_business_event(in);
    ASSERT_TRUE(e.has_value()) << e.error().message;
    // 09:31:12 at +07:00 is seven hours ahead of UTC, hence 02:31:12; the milliseconds are written
    // even when they are zero.
    EXPECT_EQ(e->to_json().at("occurred_at"), "2026-03-02T02:31:12.000Z");
    EXPECT_FALSE(e->subject.has_value());
    EXPECT_EQ(e->data, nlohmann::json({{"a", 1}}));
    // The field rules are not applied when reading.
    in["data"] = "not an object";
    in["type"] = "Bad";
    EXPECT_TRUE(read_business_event(in).has_value());
}

TEST(BusinessEvent, ReadingRefusesMissingIllTypedAndZonelessKeys) {
    // Readable as it stands, so each refusal below comes from the one key its case removes or
    // replaces.
    const nlohmann::json base = {{"event_id", "e1"},
                                 {"type", "payment.confirmed"},
                                 {"source", "s"},
                                 {"occurred_at", "2026-03-02T02:31:12Z"},
                                 {"data", nlohmann::json::object()}};
    struct Case {
        const char* key;
        nlohmann::json value;  // null: the key is removed
        const char* names;     // the message names this
    };
    const Case cases[] = {
        {"event_id", nullptr, "missing field `event_id`"},
        {"source", nullptr, "missing field `source`"},
        {"data", nullptr, "missing field `data`"},
        {"occurred_at", nullptr, "missing field `occurred_at`"},
        {"type", 5, "type"},
        {"subject", 5, "subject"},
        {"occurred_at", "2026-03-02T02:31:12", "occurred_at"},
        // An offset across a year's edge leaves the years an envelope holds.
        {"occurred_at", "9999-12-31T23:59:59-01:00", "occurred_at"},
        {"occurred_at", "0000-01-01T00:00:00+01:00", "occurred_at"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.key);
        auto in = base;
        if (c.value.is_null())
            in.erase(c.key);
        else
            in[c.key] = c.value;
        auto r = read_business_event(in);
        ASSERT_FALSE(r.has_value());
        // The text with the path is searched, since for a wrong JSON type or a bad time the cases
        // expect no more than the key's name.
        EXPECT_NE(r.error().with_path().find(c.names), std::string::npos) << r.error().with_path();
    }
    // The same local times are accepted in UTC. With -01:00 the first would fall in year 10000,
    // and with +01:00 the second would fall before year 0.
    for (const char* edge : {"9999-12-31T23:59:59Z", "0000-01-01T00:00:00Z"}) {
        auto in = base;
        in["occurred_at"] = edge;
        EXPECT_TRUE(read_business_event(in).has_value()) << edge;
    }
    // A parsed JSON object holds a key once, so a repeated key can be noticed only while reading
    // the text.
    auto dup = core::read_json_text<BusinessEvent>(
        R"({"event_id":"a","event_id":"b","type":"a.b","source":"s","occurred_at":"2026-03-02T02:31:12Z","data":{}})");
    ASSERT_FALSE(dup.has_value());
    EXPECT_NE(dup.error().message.find("duplicate field `event_id`"), std::string::npos) << dup.error().message;
}

TEST(BusinessEvent, NewIdsAreDistinctVersionFourUuids) {
    std::set<std::string> seen;
    for (int i = 0; i < 64; ++i) {
        auto id = new_event_id();
        // Fatal on a wrong length, because the checks below index into the id.
        ASSERT_EQ(id.size(), 36U) << id;
        // In the 8-4-4-4-12 layout the third group starts at index 14 and carries the version.
        EXPECT_EQ(id[14], '4') << id;
        // The fourth group starts at index 19; its top two bits are 10 in a standard UUID, which
        // leaves 8, 9, a or b.
        EXPECT_NE(std::string("89ab").find(id[19]), std::string::npos) << id;
        for (std::size_t p : {8U, 13U, 18U, 23U}) EXPECT_EQ(id[p], '-') << id;
        for (char c : id) EXPECT_NE(std::string("0123456789abcdef-").find(c), std::string::npos) << id;
        seen.insert(id);
    }
    // A set drops repeats, so 64 members prove 64 different ids.
    EXPECT_EQ(seen.size(), 64U);
}

TEST(BusinessEvent, JoinFieldPathWritesItemsAsBrackets) {
    // The nameless segment with the flag set stands for the items of an array. It is written as []
    // without a dot before it, while a name after it gets one: `lines`, items, `sku` give
    // `lines[].sku`.
    const PathSegment items{"", true};
    struct Case {
        FieldPath path;
        const char* text;
    };
    const Case cases[] = {
        {{}, ""},
        {{{"lines"}, items, {"sku"}}, "lines[].sku"},
        {{{"bank_account"}, {"holder"}}, "bank_account.holder"},
        {{items, {"a"}}, "[].a"},
        {{{"m"}, items, items}, "m[][]"},
    };
    for (const auto& c : cases) EXPECT_EQ(join_field_path(c.path), c.text);
}

TEST(BusinessEvent, EnvelopeSchemaDescribesEveryField) {
    const auto s = event_envelope_schema();
    EXPECT_EQ(s.at("$schema"), "https://json-schema.org/draft/2020-12/schema");
    EXPECT_EQ(s.at("title"), "BusinessEvent");
    EXPECT_EQ(s.at("type"), "object");
    // Arrays compare in order, so the order of the required names is fixed too.
    EXPECT_EQ(s.at("required"), nlohmann::json({"event_id", "type", "source", "occurred_at", "data"}));
    // Without this keyword JSON Schema allows further keys, which agrees with the reader ignoring
    // `extra`.
    EXPECT_FALSE(s.contains("additionalProperties"));
    const auto& p = s.at("properties");
    // Five required fields and two optional ones.
    EXPECT_EQ(p.size(), 7U);
    // JSON Schema counts characters here, as validation does for the id.
    EXPECT_EQ(p.at("event_id").at("maxLength"), 256);
    // The + after the group demands at least one dot: `a.b.c` matches, `payment` does not.
    EXPECT_EQ(p.at("type").at("pattern"), "^[a-z][a-z0-9_]*(\\.[a-z][a-z0-9_]*)+$");
    EXPECT_EQ(p.at("occurred_at").at("format"), "date-time");
    EXPECT_EQ(p.at("data").at("description"), "The business object; its schema is the catalogue schema of `type`.");
    for (const auto& [key, value] : p.items()) EXPECT_TRUE(value.contains("description")) << key;
}

}  // namespace
}  // namespace kelm::events
