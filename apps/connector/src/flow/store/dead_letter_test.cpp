/*
 * Checks, without a database, the functions that shape a dead letter's documents and texts:
 * storing, shortening, flattening into paths, masking, restoring, and the error and JSON forms.
 * Two of them depend on each other's wording: redaction puts *** in place of a hidden value, and
 * restore_masked_values takes that same word in a corrected document to mean that the stored value
 * stays. Most tests walk a table of cases and print the input when one fails.
 */
#include "flow/store/dead_letter.hpp"

#include <gtest/gtest.h>

#include "core/record.hpp"
#include "privacy/masking.hpp"
#include "secrets/secret_registry.hpp"

namespace kelm::pipeline::store {
namespace {

using nlohmann::json;

// A string member sized so that the compact text is exactly `bytes` long.
json value_of_size(std::size_t bytes) {
    // The frame {"s":""} takes 8 bytes, so a size of 262144 needs 262136 letters. Sizes below 8
    // are not possible: the unsigned subtraction would wrap around.
    const std::size_t overhead = std::string(R"({"s":""})").size();
    return json{{"s", std::string(bytes - overhead, 'x')}};
}

TEST(StoredValue, WholeUpToTheLimitThenTheMarker) {
    EXPECT_EQ(stored_value(json{{"b", 1}, {"a", {true, nullptr}}}), R"({"a":[true,null],"b":1})");
    // 262144 bytes (256 KiB) is the largest text kept whole. One byte more and the document is
    // replaced by the marker, which keeps the size of the text it stands for.
    EXPECT_EQ(stored_value(value_of_size(262144)).size(), 262144U);
    EXPECT_EQ(stored_value(value_of_size(262145)), R"({"bytes":262145,"truncated":true})");
    EXPECT_TRUE(is_truncated_marker(json::parse(stored_value(value_of_size(300000)))));
}

TEST(TruncatedMarker, ExactlyTruncatedTrueAndBytes) {
    // The type of "bytes" does not matter, but "truncated" must be the boolean true and no third
    // key may be there. This keeps a record that merely has similar keys from being taken for a
    // marker.
    const std::pair<const char*, bool> cases[] = {
        {R"({"truncated":true,"bytes":5})", true},        {R"({"truncated":true,"bytes":"many"})", true},
        {R"({"truncated":true,"bytes":5,"x":1})", false}, {R"({"truncated":false,"bytes":5})", false},
        {R"({"truncated":"true","bytes":5})", false},     {R"({"truncated":true})", false},
        {R"({"truncated":true,"other":5})", false},       {R"([true,5])", false},
    };
    for (const auto& [text, marker] : cases) EXPECT_EQ(is_truncated_marker(json::parse(text)), marker) << text;
}

TEST(BoundedText, TwoHundredCharactersNotBytes) {
    std::string two_byte;
    // In UTF-8 this letter takes two bytes, so the text has 200 characters but 400 bytes and must
    // come back whole. The ellipsis is added after the 200 characters, so a shortened text has
    // 201.
    for (int i = 0; i < 200; ++i) two_byte += "é";
    EXPECT_EQ(bounded_text(two_byte), two_byte);
    EXPECT_EQ(bounded_text(two_byte + "ü"), two_byte + "…");
    EXPECT_EQ(bounded_text(std::string(250, 'r')), std::string(200, 'r') + "…");
    EXPECT_EQ(bounded_text(""), "");
}

TEST(DeadLetterText, ShortFormsOfValues) {
    // Objects and arrays turn into a JSON string holding their compact text, while numbers,
    // booleans and null keep their type.
    EXPECT_EQ(dead_letter_text(json{{"a", 1}}), json(R"({"a":1})"));
    EXPECT_EQ(dead_letter_text(42), json(42));
    EXPECT_EQ(dead_letter_text(nullptr), json());
    EXPECT_EQ(dead_letter_text(false), json(false));
    EXPECT_EQ(dead_letter_text(std::string(300, 's')), json(std::string(200, 's') + "…"));
    EXPECT_EQ(dead_letter_text(json::array({1, 2})), json("[1,2]"));
}

TEST(CollectValuePaths, LeavesAndEmptyContainersByPath) {
    struct Case {
        const char* document;
        std::map<std::string, json> expected;
    };
    // An index is joined to its parent path with a dot even when that path is empty, hence ".0",
    // while a top-level key has no dot before it. A key that contains a dot gives the same path as
    // real nesting, so the path alone does not tell {"a.b":1} from {"a":{"b":1}}.
    const Case cases[] = {
        {R"({"a":{"b":1,"c":[]},"d":[true,null]})",
         {{"a.b", 1}, {"a.c", json::array()}, {"d.0", true}, {"d.1", nullptr}}},
        {R"(["x"])", {{".0", "x"}}},
        {R"({})", {{"", json::object()}}},
        {R"({"a.b":1})", {{"a.b", 1}}},
        {R"({"a":{"b":1}})", {{"a.b", 1}}},
        {R"(7)", {{"", 7}}},
    };
    for (const auto& c : cases) {
        std::map<std::string, json> out;
        std::size_t budget = 1 << 20;
        EXPECT_TRUE(collect_value_paths("", json::parse(c.document), out, budget));
        EXPECT_EQ(out, c.expected) << c.document;
    }
}

TEST(RedactRecordFields, PathRulesThenRulesBelowThenSecrets) {
    privacy::PrivacyRules rules;
    for (const char* pattern : {"password", "card.*", "*token*", "a.b"})
        privacy::add_mask_field(rules.field_patterns, pattern);
    struct Case {
        const char* path;
        json value;
        json expected;
    };
    // Patterns ignore case and may match the end of a path: "password" hits db.Password and "a.b"
    // hits x.a.b. "card.*" needs a key below card, so card itself stays. A hit replaces a whole
    // object with the mask, but null stays null.
    const Case cases[] = {
        {"db.Password", "pw", "***"},
        {"payment.card.number", 4111, "***"},
        {"card", "c", "c"},
        {"accessToken", json{{"x", 1}}, "***"},
        {"x.a.b", 1, "***"},
        {"db.password", nullptr, nullptr},
        // Patterns see only the keys below the field.
        {"user", json{{"password", "pw"}, {"name", "n"}}, json{{"password", "***"}, {"name", "n"}}},
        {"b", json{{"x", 1}}, json{{"x", 1}}},
    };
    for (const auto& c : cases) EXPECT_EQ(redact_record_fields(rules, c.path, c.value), c.expected) << c.path;

    // No pattern matches note or t, so the mask here comes from the held secret alone, and just
    // that part of the text is replaced.
    secrets::hold_secret_value("test:dead-letter", "hunter2-secret");
    EXPECT_EQ(redact_record_fields(rules, "note", json{{"t", "pw hunter2-secret"}}), (json{{"t", "pw ***"}}));
    secrets::release_secret_value("test:dead-letter");
}

TEST(RestoreMaskedValues, KeepsStoredValuesUnderTheMaskWord) {
    struct Case {
        const char* corrected;
        const char* stored;
        const char* expected;
    };
    // The mask word stays where nothing is stored under that key, as with b. Arrays are matched by
    // position, and only when both have the same length: ["***",2] over [1,5] gives [1,2], but
    // ["***"] over [1,2] is left alone. A stored null is a value too and is put back.
    const Case cases[] = {
        {R"({"a":"***","b":"***"})", R"({"a":{"k":1}})", R"({"a":{"k":1},"b":"***"})"},
        {R"(["***"])", R"([1,2])", R"(["***"])"},
        {R"(["***",2])", R"([1,5])", R"([1,2])"},
        {R"({"a":"***"})", R"({"a":"***"})", R"({"a":"***"})"},
        {R"({"a":{"b":"***","c":3}})", R"({"a":{"b":null,"c":4}})", R"({"a":{"b":null,"c":3}})"},
        {R"("***")", R"(null)", R"(null)"},
        {R"({"a":"x"})", R"({"a":"y"})", R"({"a":"x"})"},
    };
    for (const auto& c : cases) {
        // Needs to be a variable, because the stored values are put into the corrected document in
        // place.
        auto corrected = json::parse(c.corrected);
        restore_masked_values(corrected, json::parse(c.stored));
        EXPECT_EQ(corrected, json::parse(c.expected)) << c.corrected;
    }
}

TEST(DeadLetterError, MessagesAndStatuses) {
    EXPECT_EQ(DeadLetterError::not_found().message(), "dead letter not found");
    EXPECT_EQ(DeadLetterError::not_found().http_status(), 404);
    // conflict builds its sentence around the status it is given, while conflict_worded uses the
    // text as it stands; both answer 409.
    EXPECT_EQ(DeadLetterError::conflict("replayed").message(),
              "dead letter is already replayed; only open dead letters can be changed");
    EXPECT_EQ(DeadLetterError::conflict("replayed").http_status(), 409);
    EXPECT_EQ(DeadLetterError::conflict_worded("held elsewhere").message(), "held elsewhere");
    EXPECT_EQ(DeadLetterError::conflict_worded("held elsewhere").http_status(), 409);
    EXPECT_EQ(DeadLetterError::invalid("bad").message(), "bad");
    EXPECT_EQ(DeadLetterError::invalid("bad").http_status(), 422);
    EXPECT_EQ(DeadLetterError::internal("disk I/O error").message(), "disk I/O error");
    EXPECT_EQ(DeadLetterError::internal("x").http_status(), 500);
}

TEST(DeadLetterJson, DocumentsOnlyWhenPresentAndCountsAsFourKeys) {
    DeadLetter letter;
    letter.id = 3;
    letter.status = "open";
    // Unset times, results and ids are written as null, but documents that were not loaded are
    // left out altogether, so a reader can tell the two apart.
    EXPECT_EQ(core::write_json_text(letter),
              R"({"id":3,"ts":"","source":"","machine_id":"","frame_ts":"","error":"","node_id":"","pipeline":"",)"
              R"("status":"open","attempts":0,"last_attempt_at":null,"last_result":null,"replay_of":null,)"
              R"("resolved_at":null,"edited":false})");
    letter.value = json{{"a", 1}};
    // A JSON null is a document that is present, so its key is written, unlike an unset one.
    // Setting it does not change "edited", which is a field of its own.
    letter.edited_origin = json();
    EXPECT_TRUE(core::write_json_text(letter).ends_with(R"("edited":false,"value":{"a":1},"edited_origin":null})"));
    EXPECT_EQ(core::write_json_text(DeadLetterCounts{1, 2, 3, 4}),
              R"({"open":1,"replayed":2,"discarded":3,"superseded":4})");
}

}  // namespace
}  // namespace kelm::pipeline::store
