/*
 * Checks the JSON text reader through its public calls, largely with tables of texts and expected
 * results fed to parameterized tests. Malformed texts are compared by their whole message,
 * position included, so a change of wording or of a column shows up here. Many texts are both read
 * and skipped, because the two paths have to agree on what they accept and on the error they give.
 * Further tests drive the cursor by hand to check where it stands after a value and how nesting is
 * counted. The last part runs a directory of JSON files from the test data, whose name prefixes
 * say which verdict is due.
 */
#include <kelm_testing/checkout_paths.hpp>
#include "core/json_text_reader.hpp"

#include <cmath>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/json_value.hpp"

namespace kelm::core {
namespace {

using nlohmann::json;

// Success becomes a fixed text, so that one comparison covers both outcomes and a failed one
// prints the message that came instead.
std::string error_of(const Result<json>& r) {
    return r ? std::string("<no error>") : r.error().message;
}

// Skipping the text's value, then its end, in the form `error_of` gives:
// skipping refuses what reading refuses, with the same message.
std::string skip_error_of(std::string_view text) {
    JsonTextSource source(text);
    auto r = source.skip();
    // The end is checked only after a successful skip, so the first error is the one reported.
    if (r) r = source.finish();
    return r ? std::string("<no error>") : r.error().message;
}

// Malformed texts, each with the exact message and where it points.
struct SyntaxCase {
    std::string text;
    // The complete text, including the " at line L column C" ending.
    std::string message;
};

// Both tests below run over the same table, so a case added to it is checked for reading and for
// skipping.
class JsonTextSyntax : public ::testing::TestWithParam<SyntaxCase> {};

TEST_P(JsonTextSyntax, RefusedWithMessageAndPosition) {
    const auto& c = GetParam();
    EXPECT_EQ(error_of(parse_json_text(c.text)), c.message) << "text: " << c.text;
}

TEST_P(JsonTextSyntax, SkippingRefusesWithTheSameMessage) {
    const auto& c = GetParam();
    EXPECT_EQ(skip_error_of(c.text), c.message) << "text: " << c.text;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, JsonTextSyntax,
    ::testing::Values(
        // Input that ends early.
        SyntaxCase{"", "EOF while parsing a value at line 1 column 0"},
        SyntaxCase{"   ", "EOF while parsing a value at line 1 column 3"},
        SyntaxCase{"\n", "EOF while parsing a value at line 2 column 0"},
        SyntaxCase{"[", "EOF while parsing a list at line 1 column 1"},
        SyntaxCase{"[1", "EOF while parsing a list at line 1 column 2"},
        SyntaxCase{"[1,", "EOF while parsing a value at line 1 column 3"},
        SyntaxCase{"{", "EOF while parsing an object at line 1 column 1"},
        SyntaxCase{"{\"a\"", "EOF while parsing an object at line 1 column 4"},
        SyntaxCase{"{\"a\":", "EOF while parsing a value at line 1 column 5"},
        SyntaxCase{"{\"a\":1", "EOF while parsing an object at line 1 column 6"},
        SyntaxCase{"{\"a\":1,", "EOF while parsing a value at line 1 column 7"},
        SyntaxCase{"\"abc", "EOF while parsing a string at line 1 column 4"},
        SyntaxCase{"\"ab\\", "EOF while parsing a string at line 1 column 4"},
        SyntaxCase{"\"\\u12", "EOF while parsing a string at line 1 column 5"},
        SyntaxCase{"tru", "EOF while parsing a value at line 1 column 3"},
        SyntaxCase{"-", "EOF while parsing a value at line 1 column 1"},
        SyntaxCase{"1.", "EOF while parsing a value at line 1 column 2"},
        SyntaxCase{"1e", "EOF while parsing a value at line 1 column 2"},
        SyntaxCase{"1e+", "EOF while parsing a value at line 1 column 3"},
        // Structure.
        SyntaxCase{"x", "expected value at line 1 column 1"}, SyntaxCase{"[,1]", "expected value at line 1 column 2"},
        SyntaxCase{"]", "expected value at line 1 column 1"},
        SyntaxCase{"[1 2]", "expected `,` or `]` at line 1 column 4"},
        SyntaxCase{"{\"a\":1 \"b\":2}", "expected `,` or `}` at line 1 column 8"},
        SyntaxCase{"{\"a\" 1}", "expected `:` at line 1 column 6"},
        SyntaxCase{"{1:2}", "key must be a string at line 1 column 2"},
        SyntaxCase{"{\"a\":1,2:3}", "key must be a string at line 1 column 8"},
        SyntaxCase{"trUe", "expected ident at line 1 column 3"},
        SyntaxCase{"nulx", "expected ident at line 1 column 4"},
        SyntaxCase{"[1,]", "trailing comma at line 1 column 4"},
        SyntaxCase{"{\"a\":1,}", "trailing comma at line 1 column 8"},
        SyntaxCase{"[\n  1,\n  ]", "trailing comma at line 3 column 3"},
        SyntaxCase{"1 2", "trailing characters at line 1 column 3"},
        SyntaxCase{"[1]x", "trailing characters at line 1 column 4"},
        SyntaxCase{"{}\n\n ]", "trailing characters at line 3 column 2"},
        SyntaxCase{"{\n\"a\":tru}", "expected ident at line 2 column 8"},
        SyntaxCase{"\xEF\xBB\xBF{}", "expected value at line 1 column 1"},
        // Strings.
        SyntaxCase{"\"\\x\"", "invalid escape at line 1 column 3"},
        SyntaxCase{"\"\\U0041\"", "invalid escape at line 1 column 3"},
        SyntaxCase{"\"\\u12G4\"", "invalid escape at line 1 column 7"},
        SyntaxCase{"\"\\uDC00\"", "lone leading surrogate in hex escape at line 1 column 7"},
        SyntaxCase{"\"\\uD800\"", "unexpected end of hex escape at line 1 column 8"},
        SyntaxCase{"\"\\uD800\\n\"", "unexpected end of hex escape at line 1 column 9"},
        SyntaxCase{"\"\\uD800\\u0041\"", "lone leading surrogate in hex escape at line 1 column 13"},
        SyntaxCase{"\"\\uD800\\uD800\"", "lone leading surrogate in hex escape at line 1 column 13"},
        SyntaxCase{"\"a\x01\"", "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 3"},
        SyntaxCase{"\"a\tb\"", "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 3"},
        SyntaxCase{"\"a\nb\"", "control character (\\u0000-\\u001F) found while parsing a string at line 2 column 0"},
        SyntaxCase{"\"\xFF\"", "invalid unicode code point at line 1 column 2"},
        SyntaxCase{"\"ab\x80\"", "invalid unicode code point at line 1 column 4"},
        SyntaxCase{"\"\xC0\xAF\"", "invalid unicode code point at line 1 column 2"},          // overlong
        SyntaxCase{"\"\xE0\x80\xAF\"", "invalid unicode code point at line 1 column 2"},      // overlong
        SyntaxCase{"\"\xED\xA0\x80\"", "invalid unicode code point at line 1 column 2"},      // surrogate
        SyntaxCase{"\"\xF4\x90\x80\x80\"", "invalid unicode code point at line 1 column 2"},  // above U+10FFFF
        SyntaxCase{"\"\xE2\x82\"", "invalid unicode code point at line 1 column 2"},          // cut short
        SyntaxCase{"\"\xE2\x82", "invalid unicode code point at line 1 column 2"},
        // Numbers.
        SyntaxCase{"01", "invalid number at line 1 column 2"}, SyntaxCase{"-01", "invalid number at line 1 column 3"},
        SyntaxCase{"-x", "invalid number at line 1 column 2"},
        SyntaxCase{"-Infinity", "invalid number at line 1 column 2"},
        SyntaxCase{"+1", "expected value at line 1 column 1"}, SyntaxCase{".5", "expected value at line 1 column 1"},
        SyntaxCase{"NaN", "expected value at line 1 column 1"},
        SyntaxCase{"Infinity", "expected value at line 1 column 1"},
        SyntaxCase{"1.x", "invalid number at line 1 column 3"}, SyntaxCase{"[1.]", "invalid number at line 1 column 4"},
        SyntaxCase{"1ex", "invalid number at line 1 column 3"},
        SyntaxCase{"1e+-1", "invalid number at line 1 column 4"},
        SyntaxCase{"1.5e", "EOF while parsing a value at line 1 column 4"},
        SyntaxCase{"1e400", "number out of range at line 1 column 5"},
        SyntaxCase{"-1e400", "number out of range at line 1 column 6"},
        SyntaxCase{"[1.8e308]", "number out of range at line 1 column 8"},
        SyntaxCase{"1e99999999999999999999999", "number out of range at line 1 column 25"}));

// Well-formed texts and the value each reads as.
struct ValueCase {
    std::string text;
    // Non-negative integers are written unsigned in the table, the form the number table below
    // also expects for them.
    json value;
};

class JsonTextValues : public ::testing::TestWithParam<ValueCase> {};

TEST_P(JsonTextValues, ReadsTheValue) {
    const auto& c = GetParam();
    auto r = parse_json_text(c.text);
    // Stops the test on an error, because the next line dereferences the result.
    ASSERT_TRUE(r) << c.text << ": " << r.error().message;
    EXPECT_TRUE(json_equal(*r, c.value)) << c.text << " read as " << r->dump();
}

TEST_P(JsonTextValues, SkippingAcceptsTheWholeText) {
    EXPECT_EQ(skip_error_of(GetParam().text), "<no error>");
}

// Builds the object member by member, since a braced list given to json may be taken for an array
// or an object depending on its contents. Starting from json::object() makes an empty list give
// `{}` instead of null.
json object(std::initializer_list<std::pair<const std::string, json>> members) {
    json out = json::object();
    for (const auto& [k, v] : members) out[k] = v;
    return out;
}

// The key with an escaped NUL is built with an explicit length of 3, because a string made from
// the bare literal would end at the NUL. The repeated keys change their value, and in the nested
// case its type too, so keeping the first value would be noticed.
INSTANTIATE_TEST_SUITE_P(
    Cases, JsonTextValues,
    ::testing::Values(ValueCase{"null", json(nullptr)}, ValueCase{" true ", json(true)},
                      ValueCase{"\tfalse\r\n", json(false)}, ValueCase{"[]", json::array()},
                      ValueCase{"{}", json::object()}, ValueCase{"[1,-2,3.5]", json::array({1u, -2, 3.5})},
                      ValueCase{"[ [ ] , { } ]", json::array({json::array(), json::object()})},
                      ValueCase{"{\"b\":1,\"a\":{\"z\":true,\"y\":null}}",
                                object({{"a", object({{"y", nullptr}, {"z", true}})}, {"b", 1u}})},
                      // A repeated key keeps its last value, at every depth.
                      ValueCase{"{\"a\":1,\"a\":2}", object({{"a", 2u}})},
                      ValueCase{"{\"o\":{\"k\":[1],\"k\":\"x\"}}", object({{"o", object({{"k", "x"}})}})},
                      ValueCase{"{\"\":0}", object({{"", 0u}})},
                      ValueCase{"{\"a\\u0000b\":1}", object({{std::string("a\0b", 3), 1u}})},
                      ValueCase{"\"\"", json("")}));

// Numbers keep their exact integer form where it exists.
struct NumberCase {
    std::string text;
    // The kind is part of the expectation: "7" has to come as u64, "-1" as i64 and "-0" as f64.
    Number expected;
};

class JsonTextNumbers : public ::testing::TestWithParam<NumberCase> {};

TEST_P(JsonTextNumbers, ReadsExactly) {
    const auto& c = GetParam();
    JsonTextSource source(c.text);
    // The argument is wording for a mismatch message and does not ask for a float, so integers
    // keep their kind.
    auto n = source.read_number("f64");
    ASSERT_TRUE(n) << c.text << ": " << n.error().message;
    // The kind is settled first because the switch compares just the member that belongs to it.
    // The casts let a failure print plain numbers.
    ASSERT_EQ(static_cast<int>(n->kind), static_cast<int>(c.expected.kind)) << c.text;
    switch (c.expected.kind) {
        case Number::Kind::i64: EXPECT_EQ(n->i, c.expected.i) << c.text; break;
        case Number::Kind::u64: EXPECT_EQ(n->u, c.expected.u) << c.text; break;
        case Number::Kind::f64:
            // Bit-exact: correct rounding and the sign of zero both matter.
            EXPECT_EQ(n->f, c.expected.f) << c.text;
            // 0.0 and -0.0 compare equal, so the comparison above cannot tell them apart.
            EXPECT_EQ(std::signbit(n->f), std::signbit(c.expected.f)) << c.text;
            break;
    }
    // Shows that the number was consumed to its last character.
    EXPECT_TRUE(source.finish());
}

// Taken from numeric_limits because the value has no direct literal: C++ would negate
// 9223372036854775808, which does not fit a signed 64-bit integer.
constexpr std::int64_t kI64Min = std::numeric_limits<std::int64_t>::min();
constexpr std::uint64_t kU64Max = std::numeric_limits<std::uint64_t>::max();

// The integer cases sit on both sides of the limits. 18446744073709551615 is the largest u64 and
// stays an integer, while one more becomes a float; -9223372036854775808 still fits i64, while one
// less does not. 9223372036854775807 would fit either integer type and is expected as u64. "-0" is
// a float because an integer cannot hold the sign of zero.
INSTANTIATE_TEST_SUITE_P(
    Cases, JsonTextNumbers,
    ::testing::Values(NumberCase{"0", Number::of_u64(0)}, NumberCase{"7", Number::of_u64(7)},
                      NumberCase{"-1", Number::of_i64(-1)},
                      NumberCase{"9223372036854775807", Number::of_u64(9223372036854775807ULL)},
                      NumberCase{"18446744073709551615", Number::of_u64(kU64Max)},
                      NumberCase{"18446744073709551616", Number::of_f64(18446744073709551616.0)},
                      NumberCase{"-9223372036854775808", Number::of_i64(kI64Min)},
                      NumberCase{"-9223372036854775809", Number::of_f64(-9223372036854775809.0)},
                      NumberCase{"123456789012345678901234567890", Number::of_f64(123456789012345678901234567890.0)},
                      NumberCase{"-0", Number::of_f64(-0.0)}, NumberCase{"-0.0", Number::of_f64(-0.0)},
                      NumberCase{"0.0", Number::of_f64(0.0)}, NumberCase{"1.5", Number::of_f64(1.5)},
                      NumberCase{"1E2", Number::of_f64(100.0)}, NumberCase{"1e+2", Number::of_f64(100.0)},
                      NumberCase{"100e-2", Number::of_f64(1.0)}, NumberCase{"0.1", Number::of_f64(0.1)},
                      NumberCase{"2.2250738585072011e-308", Number::of_f64(2.2250738585072011e-308)},
                      NumberCase{"1.7976931348623157e308", Number::of_f64(1.7976931348623157e308)},
                      NumberCase{"5e-324", Number::of_f64(5e-324)},
                      // Too small for a double: zero with its sign, not an error.
                      NumberCase{"1e-400", Number::of_f64(0.0)}, NumberCase{"-1e-400", Number::of_f64(-0.0)},
                      NumberCase{"0.000001e-99999999999999", Number::of_f64(0.0)},
                      NumberCase{"0e99999999999", Number::of_f64(0.0)}));

// The service's own texts read back past the bound; every other fault of
// them is still the reader's, with its position.
TEST(JsonTextDepth, StoredTextsReadPastTheBound) {
    // arrays(3) gives "[[[]]]": the number of opening brackets is the depth.
    const auto arrays = [](std::size_t levels) { return std::string(levels, '[') + std::string(levels, ']'); };
    // 1 and 127 are within the reader's own bound; 128 and 512 have to go through the second
    // parse.
    for (const std::size_t levels : {1u, 127u, 128u, 512u}) {
        auto value = parse_stored_json_text(arrays(levels));
        ASSERT_TRUE(value) << levels << ": " << value.error().message;
        // dump() without an indent writes no white space, so nested empty arrays come back as the
        // very text that was read.
        EXPECT_EQ(value->dump(), arrays(levels)) << levels;
    }
    // An error other than the nesting refusal has to come through unchanged.
    EXPECT_EQ(error_of(parse_stored_json_text("[1,]")), error_of(parse_json_text("[1,]")));
    // The reader stops at the 128th bracket, before it can notice that nothing is closed. The
    // second parse then fails on the missing brackets, and the first refusal is what comes back.
    EXPECT_EQ(error_of(parse_stored_json_text(std::string(130, '['))), "recursion limit exceeded at line 1 column 128");
    EXPECT_TRUE(is_nesting_refusal(parse_json_text(arrays(128)).error()));
    EXPECT_FALSE(is_nesting_refusal(parse_json_text("[1,]").error()));
}

TEST(JsonTextDepth, LevelsUpTo127AreAcceptedAnd128Refused) {
    auto arrays = [](std::size_t levels) { return std::string(levels, '[') + std::string(levels, ']'); };
    auto objects = [](std::size_t levels) {
        std::string text;
        // Starts at 1 because the innermost `{}` is a level too: objects(3) is `{"k":{"k":{}}}`,
        // with two wrappers.
        for (std::size_t i = 1; i < levels; ++i) text += "{\"k\":";
        text += "{}";
        text += std::string(levels - 1, '}');
        return text;
    };
    EXPECT_TRUE(parse_json_text(arrays(127)));
    EXPECT_EQ(error_of(parse_json_text(arrays(128))), "recursion limit exceeded at line 1 column 128");
    EXPECT_TRUE(parse_json_text(objects(127)));
    // The 128th `{` stands after 127 times `{"k":`.
    EXPECT_EQ(error_of(parse_json_text(objects(128))), "recursion limit exceeded at line 1 column 636");
    // Depth is given back when a level closes: siblings do not add up.
    std::string siblings = "[" + arrays(126) + "," + arrays(126) + "]";
    // The outer array and 126 levels inside it reach exactly 127. If the first sibling kept its
    // levels, the second would be refused at its first bracket.
    EXPECT_TRUE(parse_json_text(siblings));
    // Skipping has the same limit.
    EXPECT_EQ(skip_error_of(arrays(127)), "<no error>");
    // The same columns as for reading show that the skipping path counts levels and positions
    // alike.
    EXPECT_EQ(skip_error_of(arrays(128)), "recursion limit exceeded at line 1 column 128");
    EXPECT_EQ(skip_error_of(objects(128)), "recursion limit exceeded at line 1 column 636");
}

TEST(JsonTextSkip, LeavesTheCursorRightAfterTheValue) {
    // Skipped values of every kind, the next member read after each.
    const std::string t =
        R"({"a":[1,{"b":"c\n\u00e9\u0041"},-0.25,true,null,false,[]],"s":"x\"y","n":12,"o":{},"z":"end"})";
    // The source keeps a view, so the text is held in a named string that outlives it. The skipped
    // values include nested closing brackets and an escaped quote, at which a careless skip would
    // stop too soon.
    JsonTextSource source(t);
    ASSERT_TRUE(source.begin_map("struct R"));
    for (const char* name : {"a", "s", "n", "o"}) {
        auto key = source.next_key();
        // The first test is for a successful read, the second for a key as opposed to the end of
        // the object.
        ASSERT_TRUE(key && *key);
        EXPECT_EQ(**key, name);
        // The colon is still in the text after next_key, so skip has to take it as well as the
        // value.
        ASSERT_TRUE(source.skip()) << name;
    }
    auto key = source.next_key();
    ASSERT_TRUE(key && *key);
    EXPECT_EQ(**key, "z");
    // Reading this value correctly depends on the four skips before it having stopped in the right
    // place.
    EXPECT_EQ(source.read_string("a string").value(), "end");
    auto end = source.next_key();
    // The call has to succeed and hold no key; an error here would not mean that the object has
    // ended.
    ASSERT_TRUE(end);
    EXPECT_FALSE(*end);
    EXPECT_TRUE(source.finish());
}

TEST(JsonTextDepth, CountsLevelsOpenedThroughTheCursor) {
    // A record at level 1 holding a member whose value nests further, read
    // and skipped.
    auto text = [](std::size_t inner) { return "{\"m\":" + std::string(inner, '[') + std::string(inner, ']') + "}"; };
    for (bool skip : {false, true}) {
        // The record itself is level 1, so 126 arrays inside it reach the limit of 127 and one
        // more passes it.
        for (auto [inner, ok] : {std::pair{126UL, true}, std::pair{127UL, false}}) {
            const std::string t = text(inner);
            JsonTextSource source(t);
            ASSERT_TRUE(source.begin_map("struct R"));
            ASSERT_TRUE(source.next_key());
            // Starts as a success and is replaced only when the chosen path fails.
            Result<void> v = {};
            if (skip) {
                v = source.skip();
            } else if (auto read = source.read_json(); !read) {
                // read_json gives a result of another type, so its error is moved over to let both
                // paths share the checks below.
                v = std::unexpected(std::move(read.error()));
            }
            EXPECT_EQ(v.has_value(), ok) << inner << (skip ? " skipped" : " read");
            if (!v) {
                // `{"m":` takes 5 bytes and the refused bracket is the 127th after it, hence
                // column 132.
                EXPECT_EQ(v.error().message, "recursion limit exceeded at line 1 column 132");
            }
        }
    }
}

// Escapes and raw UTF-8 decode to the same text.
struct StringCase {
    std::string text;
    // Holds the bytes expected after decoding, which for characters outside ASCII means UTF-8.
    std::string decoded;
};

class JsonTextStrings : public ::testing::TestWithParam<StringCase> {};

TEST_P(JsonTextStrings, Decodes) {
    const auto& c = GetParam();
    JsonTextSource source(c.text);
    auto s = source.read_string("a string");
    ASSERT_TRUE(s) << c.text << ": " << s.error().message;
    EXPECT_EQ(*s, c.decoded) << c.text;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, JsonTextStrings,
    ::testing::Values(
        StringCase{"\"plain\"", "plain"}, StringCase{"\"\\\"\\\\\\/\\b\\f\\n\\r\\t\"", "\"\\/\b\f\n\r\t"},
        StringCase{"\"a\\nb\\tc\"", "a\nb\tc"}, StringCase{"\"\\u0041\\u00e9\\u00E9\"", "A\xC3\xA9\xC3\xA9"},
        StringCase{"\"\\u20AC\"", "\xE2\x82\xAC"}, StringCase{"\"\\uFFFF\"", "\xEF\xBF\xBF"},
        StringCase{"\"\\uD834\\uDD1E\"", "\xF0\x9D\x84\x9E"}, StringCase{"\"\\uDBFF\\uDFFF\"", "\xF4\x8F\xBF\xBF"},
        StringCase{"\"\\u0000\"", std::string("\0", 1)},
        StringCase{"\"\xE2\x82\xAC \xF0\x9D\x84\x9E \xC3\xA9 \x7F\"", "\xE2\x82\xAC \xF0\x9D\x84\x9E \xC3\xA9 \x7F"},
        StringCase{"\"\xEF\xBF\xBF\xF4\x8F\xBF\xBF\"", "\xEF\xBF\xBF\xF4\x8F\xBF\xBF"}));

// Strings with escapes are decoded in a buffer that is reused. The plain "c" between two of them
// would show text left over from the first, and "d\te" would show a buffer that was not emptied.
TEST(JsonTextStrings, EscapedStringDoesNotLeakIntoTheNext) {
    JsonTextSource source("[\"a\\nb\",\"c\",\"d\\te\"]");
    ASSERT_TRUE(source.begin_seq("a sequence"));
    std::vector<std::string> got;
    while (true) {
        auto more = source.next_element();
        // Separates a failed step from the false that marks the end of the array.
        ASSERT_TRUE(more);
        if (!*more) break;
        auto s = source.read_string("a string");
        ASSERT_TRUE(s);
        got.push_back(*s);
    }
    EXPECT_EQ(got, (std::vector<std::string>{"a\nb", "c", "d\te"}));
}

// Whether the message ends with " at line L column C".
bool ends_with_position(std::string_view m) {
    // Moves `end` back over the digits before it and tells whether there was at least one.
    auto digits_back = [&](std::size_t& end) {
        std::size_t start = end;
        while (start > 0 && m[start - 1] >= '0' && m[start - 1] <= '9') --start;
        const bool any = start < end;
        end = start;
        return any;
    };
    std::size_t end = m.size();
    if (!digits_back(end) || !m.substr(0, end).ends_with(" column ")) return false;
    end -= std::string_view(" column ").size();
    // In the same example the line number takes `end` to 10, just after " at line ", which is 9
    // long. Being greater than 9 proves that some message stands before the position, so a bare
    // position is not enough.
    return digits_back(end) && m.substr(0, end).ends_with(" at line ") && end > std::string_view(" at line ").size();
}

// Binary mode keeps the bytes as they are, without newline translation on platforms that do it. A
// file that cannot be opened gives an empty string.
std::string read_file(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

TEST(JsonTestSuite, ParsingCases) {
    const std::filesystem::path dir = kelm::checkout::testdata_dir() / "json-test-suite" / "test_parsing";
    // Checked first because directory_iterator throws on a missing directory, and this way the
    // failure names the path.
    ASSERT_TRUE(std::filesystem::is_directory(dir)) << dir;
    // Without these flags, a directory with no matching files would let the test pass having
    // checked nothing.
    bool saw_accepted = false;
    bool saw_refused = false;
    for (const auto& entry : std::filesystem::directory_iterator(dir)) {
        const std::string name = entry.path().filename().string();
        if (entry.path().extension() != ".json") continue;
        const std::string text = read_file(entry.path());
        auto r = parse_json_text(text);
        // Skipping a text gives the verdict reading gives, i_ files included.
        EXPECT_EQ(skip_error_of(text), error_of(r)) << name;
        if (name.starts_with("y_")) {
            saw_accepted = true;
            EXPECT_TRUE(r) << name << ": " << error_of(r);
        } else if (name.starts_with("n_")) {
            saw_refused = true;
            // Stops on an accepted file, since there would be no error to look at in the next
            // line.
            ASSERT_FALSE(r) << name << " was accepted";
            EXPECT_TRUE(ends_with_position(r.error().message)) << name << ": " << r.error().message;
        }
        // i_ files may go either way; reading them must simply not crash.
    }
    EXPECT_TRUE(saw_accepted);
    EXPECT_TRUE(saw_refused);
}

// Keys the text spells out are written into the caller's scratch text,
// escapes decoded, and the view is of that text.
TEST(JsonTextSource, KeyViewsFillTheScratchText) {
    JsonTextSource source(R"({"a\u0062c": 1, "d": 2})");
    ASSERT_TRUE(source.begin_map("map"));
    std::string scratch;
    std::vector<std::string> keys;
    // value() throws if the read failed, so the loop ends normally only on an empty optional, the
    // end of the object.
    while (auto k = source.next_key_view(scratch).value()) {
        // Comparing addresses, not contents, shows that the view points into the caller's string
        // even for a key without escapes.
        EXPECT_EQ(k->data(), scratch.data());
        // The key is copied into the vector because the next round reuses the scratch text and the
        // view would no longer show this key.
        keys.emplace_back(*k);
        ASSERT_TRUE(source.skip());
    }
    EXPECT_EQ(keys, (std::vector<std::string>{"abc", "d"}));
}

}  // namespace
}  // namespace kelm::core
