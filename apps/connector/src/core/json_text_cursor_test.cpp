// The JSON text reader as the typed-record reader drives it: walking maps and
// sequences, wrong types, enumeration words, array forms cut short, and where
// each error points.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/json_text_reader.hpp"
#include "core/json_value.hpp"

namespace kelm::core {
namespace {

using nlohmann::json;

// Gives the message of a failed result, or a marker for a success, so that an unexpected success
// shows up as a plain text mismatch instead of a read of an error that is not there.
template <class T>
std::string error_of(const Result<T>& r) {
    return r ? std::string("<no error>") : r.error().message;
}

// Walks one object from its opening brace to the end of the text. Each value has to be read in
// full before the next key is asked for, and the white space around the object must not disturb
// finish.
TEST(JsonTextCursor, WalksARecordAndItsMembers) {
    JsonTextSource source(R"( {"id": "M1", "n": 5, "tags": ["a", "b"], "extra": {"x": [1, {"y": null}]}} )");
    ASSERT_TRUE(source.begin_map("struct R"));

    auto key = source.next_key();
    ASSERT_TRUE(key && *key);
    EXPECT_EQ(**key, "id");
    EXPECT_EQ(source.read_string("a string").value(), "M1");

    key = source.next_key();
    ASSERT_TRUE(key && *key);
    EXPECT_EQ(**key, "n");
    auto n = source.read_number("f64");
    ASSERT_TRUE(n);
    EXPECT_EQ(n->u, 5u);

    key = source.next_key();
    ASSERT_TRUE(key && *key);
    EXPECT_EQ(**key, "tags");
    ASSERT_TRUE(source.begin_seq("a sequence"));
    std::vector<std::string> tags;
    // The loop ends on the closing bracket as well as on an error; the comparison of the tags and
    // the next key read below would expose an early stop.
    for (auto more = source.next_element(); more && *more; more = source.next_element()) {
        tags.push_back(source.read_string("a string").value());
    }
    EXPECT_EQ(tags, (std::vector<std::string>{"a", "b"}));

    key = source.next_key();
    ASSERT_TRUE(key && *key);
    EXPECT_EQ(**key, "extra");
    // Takes a whole nested value in one call, after which the cursor stands behind it and key
    // reading goes on in the outer object.
    auto extra = source.read_json();
    ASSERT_TRUE(extra);
    json expected = json::object();
    expected["x"] = json::array({1u, json::object({{"y", nullptr}})});
    EXPECT_TRUE(json_equal(*extra, expected)) << extra->dump();

    key = source.next_key();
    // An empty optional inside a successful result marks the end of the map. That call also
    // consumes the closing brace, which lets finish succeed.
    ASSERT_TRUE(key);
    EXPECT_FALSE(*key);
    EXPECT_TRUE(source.finish());
}

TEST(JsonTextCursor, ReaderErrorsPointAfterWhatWasRead) {
    // A refused key is reported right after the key, before its `:`.
    JsonTextSource unknown(R"({"source":"a","bogus":1})");
    ASSERT_TRUE(unknown.begin_map("struct R"));
    ASSERT_TRUE(unknown.next_key());
    ASSERT_TRUE(unknown.skip());
    ASSERT_TRUE(unknown.next_key());
    // Column 21 is the closing quote of the second key: the opening brace is column 1, the first
    // member with its comma fills columns 2 to 14, and "bogus" with its quotes fills 15 to 21.
    EXPECT_EQ(unknown.error("unknown field `bogus`").message, "unknown field `bogus` at line 1 column 21");

    // A missing member is reported at the closing brace.
    JsonTextSource missing("{\n  \"a\": 1\n}");
    ASSERT_TRUE(missing.begin_map("struct R"));
    ASSERT_TRUE(missing.next_key());
    ASSERT_TRUE(missing.skip());
    auto end = missing.next_key();
    ASSERT_TRUE(end);
    EXPECT_FALSE(*end);
    EXPECT_EQ(missing.error("missing field `b`").message, "missing field `b` at line 3 column 1");
}

// next_key returns the key without looking for the colon, so the fault surfaces in the following
// read. It points at the "1" in column 6, where the colon was due, not at the key.
TEST(JsonTextCursor, ColonIsCheckedWhenTheValueIsRead) {
    JsonTextSource source(R"({"a" 1})");
    ASSERT_TRUE(source.begin_map("struct R"));
    ASSERT_TRUE(source.next_key());
    EXPECT_EQ(error_of(source.read_number("f64")), "expected `:` at line 1 column 6");
}

TEST(JsonTextCursor, ErrorsCarryThePath) {
    JsonTextSource source(R"({"nodes":[{"id":5}]})");
    ASSERT_TRUE(source.begin_map("struct FlowDoc"));
    ASSERT_TRUE(source.next_key());
    // The caller keeps the path: the source does not add keys or indexes by itself here, so each
    // step into a value is pushed before the value is read.
    source.push_key("nodes");
    ASSERT_TRUE(source.begin_seq("a sequence"));
    ASSERT_TRUE(source.next_element());
    source.push_index(0);
    ASSERT_TRUE(source.begin_map("struct FlowNode"));
    ASSERT_TRUE(source.next_key());
    source.push_key("id");
    auto s = source.read_string("a string");
    ASSERT_FALSE(s);
    // The path holds all three pushed steps, with the index in brackets and a dot before the
    // member name. It is kept apart from the message, and with_path puts the two together.
    EXPECT_EQ(s.error().path, "nodes[0].id");
    EXPECT_EQ(s.error().with_path(), "nodes[0].id: invalid type: integer `5`, expected a string at line 1 column 17");
    // An error raised by the caller gets the same path as one from a typed read.
    EXPECT_EQ(source.error("x").path, "nodes[0].id");
}

// `invalid_type` describes and consumes the value under the cursor; a value
// that is itself malformed gives its syntax error instead.
struct InvalidTypeCase {
    std::string text;
    std::string message;
    bool consumed;  // whether only white space remains afterwards
};

class JsonTextInvalidType : public ::testing::TestWithParam<InvalidTypeCase> {};

// Checks the description first and then, through finish, how much of the text it used up. The
// order matters, since finish is asked about what invalid_type left behind.
TEST_P(JsonTextInvalidType, DescribesWhatWasFound) {
    const auto& c = GetParam();
    JsonTextSource source(c.text);
    EXPECT_EQ(source.invalid_type("a string").message, c.message) << c.text;
    EXPECT_EQ(source.finish().has_value(), c.consumed) << c.text;
}

// Scalars are reported at their last character, so "-5" gives column 2. Sequences and maps are
// reported at their opening bracket although the whole value is consumed. Malformed text gives its
// syntax error; "nul" still counts as consumed because the text has run out, while "[1,]" leaves
// something over.
INSTANTIATE_TEST_SUITE_P(
    Cases, JsonTextInvalidType,
    ::testing::Values(
        InvalidTypeCase{"null", "invalid type: null, expected a string at line 1 column 4", true},
        InvalidTypeCase{" true ", "invalid type: boolean `true`, expected a string at line 1 column 5", true},
        InvalidTypeCase{"false", "invalid type: boolean `false`, expected a string at line 1 column 5", true},
        InvalidTypeCase{"5", "invalid type: integer `5`, expected a string at line 1 column 1", true},
        InvalidTypeCase{"-5", "invalid type: integer `-5`, expected a string at line 1 column 2", true},
        InvalidTypeCase{"18446744073709551615",
                        "invalid type: integer `18446744073709551615`, expected a string at line 1 column 20", true},
        InvalidTypeCase{"1.5", "invalid type: floating point `1.5`, expected a string at line 1 column 3", true},
        InvalidTypeCase{"\"a\\nb\"", "invalid type: string \"a\nb\", expected a string at line 1 column 6", true},
        InvalidTypeCase{"[1,[2,{}]]", "invalid type: sequence, expected a string at line 1 column 1", true},
        InvalidTypeCase{"\n {\"a\":[1]}", "invalid type: map, expected a string at line 2 column 2", true},
        InvalidTypeCase{"nul", "EOF while parsing a value at line 1 column 3", true},
        InvalidTypeCase{"[1,]", "trailing comma at line 1 column 4", false},
        InvalidTypeCase{"x", "expected value at line 1 column 1", false},
        InvalidTypeCase{"", "EOF while parsing a value at line 1 column 0", true}));

// Each typed read refuses the other kinds through the same description.
TEST(JsonTextCursor, TypedReadsRefuseOtherKinds) {
    // Pairs a text with a typed read that must refuse it and the message expected from that read.
    struct Case {
        std::string text;
        std::function<Result<void>(JsonTextSource&)> read;
        std::string message;
    };
    // The reads return results of different types. This drops the value and keeps the error, so
    // that all of them fit the one function type in the table.
    auto as_void = [](auto r) -> Result<void> {
        if (!r) return fail(r.error());
        return {};
    };
    // The expected type in each message is the text handed to the read, so the same description
    // serves a number, a unit or a named struct. Empty input is an end-of-text error instead, as
    // there is no value to describe.
    const std::vector<Case> cases = {
        {"\"5\"", [&](JsonTextSource& s) { return as_void(s.read_number("f64")); },
         "invalid type: string \"5\", expected f64 at line 1 column 3"},
        {"1", [&](JsonTextSource& s) { return as_void(s.read_bool("a boolean")); },
         "invalid type: integer `1`, expected a boolean at line 1 column 1"},
        {"0", [&](JsonTextSource& s) { return s.read_null("unit"); },
         "invalid type: integer `0`, expected unit at line 1 column 1"},
        {"[]", [&](JsonTextSource& s) { return s.begin_map("struct Telemetry"); },
         "invalid type: sequence, expected struct Telemetry at line 1 column 1"},
        {"null", [&](JsonTextSource& s) { return s.begin_seq("a sequence"); },
         "invalid type: null, expected a sequence at line 1 column 4"},
        {"{}", [&](JsonTextSource& s) { return as_void(s.read_string("a string")); },
         "invalid type: map, expected a string at line 1 column 1"},
        {"", [&](JsonTextSource& s) { return as_void(s.read_string("a string")); },
         "EOF while parsing a value at line 1 column 0"},
    };
    for (const auto& c : cases) {
        JsonTextSource source(c.text);
        EXPECT_EQ(error_of(c.read(source)), c.message) << c.text;
    }
}

// peek tells the kind without consuming it.
TEST(JsonTextCursor, PeekTellsTheKindAndLeavesTheValue) {
    // A number's kind follows its spelling and range: "1.0" and "1e2" are floating although their
    // values are whole, and so is "-0". 18446744073709551616 is one more than the largest unsigned
    // 64-bit integer and becomes floating as well.
    const std::vector<std::pair<std::string, ValueKind>> cases = {
        {"null", ValueKind::null},    {"true", ValueKind::boolean}, {"false", ValueKind::boolean},
        {" 12", ValueKind::integer},  {"-3", ValueKind::integer},   {"1.0", ValueKind::floating},
        {"1e2", ValueKind::floating}, {"-0", ValueKind::floating},  {"18446744073709551616", ValueKind::floating},
        {"\"s\"", ValueKind::string}, {"[1]", ValueKind::sequence}, {"{}", ValueKind::map},
    };
    for (const auto& [text, kind] : cases) {
        JsonTextSource source(text);
        auto k = source.peek();
        ASSERT_TRUE(k) << text << ": " << k.error().message;
        EXPECT_EQ(*k, kind) << text;
        // A second peek must give the same answer, and skip followed by finish then shows that the
        // value was still there to be consumed.
        auto again = source.peek();
        ASSERT_TRUE(again);
        EXPECT_EQ(*again, kind) << text;
        EXPECT_TRUE(source.skip()) << text;
        EXPECT_TRUE(source.finish()) << text;
    }
    // peek checks more than the first character: "01" starts like a number but is refused at its
    // second digit.
    for (const auto& [text, message] :
         std::vector<std::pair<std::string, std::string>>{{"", "EOF while parsing a value at line 1 column 0"},
                                                          {"x", "expected value at line 1 column 1"},
                                                          {"01", "invalid number at line 1 column 2"}}) {
        JsonTextSource source(text);
        EXPECT_EQ(error_of(source.peek()), message) << text;
    }
}

TEST(JsonTextCursor, SkipValidatesWhatItPasses) {
    JsonTextSource ok(R"([{"a":[1,2,{"b":"\u00e9"}]}, null, -1.5e3] )");
    EXPECT_TRUE(ok.skip());
    EXPECT_TRUE(ok.finish());

    JsonTextSource bad(R"([{"a":[1,2,]}])");
    // Column 12 is the bracket after the dangling comma, two levels down, so skipping checks
    // nested values too and does not just count brackets.
    EXPECT_EQ(error_of(bad.skip()), "trailing comma at line 1 column 12");
}

// An enumeration word as a string or as a one-member object.
struct VariantCase {
    std::string text;
    std::string word;  // empty when the head is refused
    bool has_content;
    std::string message;  // of the head, or of closing the form
};

// Runs each text through the head, the content and the closing of an enumeration form, stopping at
// the step where the case expects a refusal.
class JsonTextVariant : public ::testing::TestWithParam<VariantCase> {};

TEST_P(JsonTextVariant, ReadsTheWordOrRefuses) {
    const auto& c = GetParam();
    JsonTextSource source(c.text);
    auto head = source.begin_variant("enum S");
    // An empty word marks a refused head, so there is nothing further to read.
    if (c.word.empty()) {
        EXPECT_EQ(error_of(head), c.message) << c.text;
        return;
    }
    ASSERT_TRUE(head) << c.text << ": " << head.error().message;
    EXPECT_EQ(head->word, c.word);
    EXPECT_EQ(head->has_content, c.has_content);
    // A bare string is complete once its head is read: end_variant is not called for it, and
    // finish must succeed at once.
    if (!c.has_content) {
        EXPECT_TRUE(source.finish());
        return;
    }
    auto content = source.read_null("unit");
    // The form is closed only if its content was read. Otherwise the content's own error is kept,
    // which is how the "fail" case reports the integer it found instead of unit.
    auto end = content ? source.end_variant() : content;
    if (c.message.empty()) {
        EXPECT_TRUE(end) << c.text << ": " << end.error().message;
        EXPECT_TRUE(source.finish());
    } else {
        EXPECT_EQ(error_of(end), c.message) << c.text;
    }
}

// A second member is found only on closing: in the case with "a" and "b" the head and its null are
// read, then end_variant fails at column 9, the last character of the first null. Faults before
// the content, such as an empty object, a key that is not a string or a missing colon, already
// refuse the head.
INSTANTIATE_TEST_SUITE_P(
    Cases, JsonTextVariant,
    ::testing::Values(VariantCase{"\"idle\"", "idle", false, ""}, VariantCase{"{\"idle\":null}", "idle", true, ""},
                      VariantCase{" { \"idle\" : null } ", "idle", true, ""},
                      VariantCase{"{\"fail\":1}", "fail", true,
                                  "invalid type: integer `1`, expected unit at line 1 column 9"},
                      VariantCase{"{\"a\":null,\"b\":null}", "a", true, "expected value at line 1 column 9"},
                      VariantCase{"{\"a\":null", "a", true, "EOF while parsing an object at line 1 column 9"},
                      VariantCase{"{}", "", false, "expected value at line 1 column 2"},
                      VariantCase{"5", "", false, "expected value at line 1 column 1"},
                      VariantCase{"[]", "", false, "expected value at line 1 column 1"},
                      VariantCase{"null", "", false, "expected value at line 1 column 1"},
                      VariantCase{"true", "", false, "expected value at line 1 column 1"},
                      VariantCase{"{1:null}", "", false, "key must be a string at line 1 column 2"},
                      VariantCase{"{\"a\" null}", "", false, "expected `:` at line 1 column 6"},
                      VariantCase{"{\"a\"", "", false, "EOF while parsing an object at line 1 column 4"},
                      VariantCase{"{", "", false, "EOF while parsing a value at line 1 column 1"},
                      VariantCase{"", "", false, "EOF while parsing a value at line 1 column 0"}));

// Closing a variant must consume its own brace and no more, so that the outer map goes on with
// "s". The second value is the bare word, after which the next key is read directly without
// end_variant.
TEST(JsonTextCursor, VariantInsideAMapLeavesTheMapOpen) {
    JsonTextSource source(R"({"q":{"bad":null},"s":"good"})");
    ASSERT_TRUE(source.begin_map("struct R"));
    ASSERT_TRUE(source.next_key());
    auto head = source.begin_variant("enum Q");
    ASSERT_TRUE(head);
    EXPECT_EQ(head->word, "bad");
    ASSERT_TRUE(source.read_null("unit"));
    ASSERT_TRUE(source.end_variant());
    auto key = source.next_key();
    ASSERT_TRUE(key && *key);
    EXPECT_EQ(**key, "s");
    head = source.begin_variant("enum Q");
    ASSERT_TRUE(head);
    EXPECT_EQ(head->word, "good");
    EXPECT_FALSE(head->has_content);
    key = source.next_key();
    ASSERT_TRUE(key);
    EXPECT_FALSE(*key);
    EXPECT_TRUE(source.finish());
}

// The array form of a record takes a fixed number of elements.
struct EndEarlyCase {
    std::string text;
    std::size_t count;
    std::string message;  // empty: the sequence closes
};

// Takes exactly count elements and then closes the sequence with end_seq_early, without first
// asking next_element whether more follow.
class JsonTextEndSeqEarly : public ::testing::TestWithParam<EndEarlyCase> {};

TEST_P(JsonTextEndSeqEarly, ClosesOrRefusesMore) {
    const auto& c = GetParam();
    JsonTextSource source(c.text);
    ASSERT_TRUE(source.begin_seq("struct R"));
    for (std::size_t i = 0; i < c.count; ++i) {
        auto more = source.next_element();
        // Each counted element must exist, so a case whose count exceeds its elements fails here
        // and not at the closing.
        ASSERT_TRUE(more && *more);
        ASSERT_TRUE(source.skip());
    }
    auto end = source.end_seq_early(c.count);
    if (c.message.empty()) {
        EXPECT_TRUE(end) << c.text << ": " << end.error().message;
        EXPECT_TRUE(source.finish());
    } else {
        EXPECT_EQ(error_of(end), c.message) << c.text;
    }
}

// Errors point at the first character that should not be there: in "[1,2,3]" the 3 in column 6, in
// "[1,2, ]" the bracket in column 7, past the space. A comma followed by the closing bracket is
// told apart from a comma followed by another element.
INSTANTIATE_TEST_SUITE_P(Cases, JsonTextEndSeqEarly,
                         ::testing::Values(EndEarlyCase{"[1,2]", 2, ""}, EndEarlyCase{"[ 1 , 2 ] ", 2, ""},
                                           EndEarlyCase{"[]", 0, ""},
                                           EndEarlyCase{"[1,2,3]", 2, "trailing characters at line 1 column 6"},
                                           EndEarlyCase{"[1,2 3]", 2, "trailing characters at line 1 column 6"},
                                           EndEarlyCase{"[1,2,]", 2, "trailing comma at line 1 column 6"},
                                           EndEarlyCase{"[1,2, ]", 2, "trailing comma at line 1 column 7"},
                                           EndEarlyCase{"[1]", 0, "trailing characters at line 1 column 2"},
                                           EndEarlyCase{"[1,2", 2, "EOF while parsing a list at line 1 column 4"}));

TEST(JsonTextCursor, ArrayFormInsideAMapKeepsReading) {
    JsonTextSource source(R"({"m":["M1"],"s":1})");
    ASSERT_TRUE(source.begin_map("struct R"));
    ASSERT_TRUE(source.next_key());
    ASSERT_TRUE(source.begin_seq("struct MachineRef"));
    ASSERT_TRUE(source.next_element().value());
    ASSERT_TRUE(source.read_string("a string"));
    // Here the sequence is closed the ordinary way: next_element answers false at the bracket, and
    // the map then continues with its next key.
    auto more = source.next_element();
    ASSERT_TRUE(more);
    EXPECT_FALSE(*more);
    auto key = source.next_key();
    ASSERT_TRUE(key && *key);
    EXPECT_EQ(**key, "s");
    ASSERT_TRUE(source.skip());
    // Reads past the closing brace; without this call the brace would still be unread when finish
    // checks the rest.
    ASSERT_TRUE(source.next_key());
    EXPECT_TRUE(source.finish());
}

}  // namespace
}  // namespace kelm::core
