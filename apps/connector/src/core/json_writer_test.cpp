/*
 * Checks the writer's output byte for byte at three levels. The float and string tables call the
 * append functions directly, the value tables go through the compact and the indented whole-value
 * functions, and the stream tests drive a JsonWriter call by call. Most tests loop over a local
 * table that sets an input beside its expected text, so a new spelling case is usually one more
 * row.
 */
#include "core/json_writer.hpp"

#include <cfloat>
#include <cmath>
#include <limits>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace kelm::core {
namespace {

// One text serves both append_json_f64 and format_f64, which agree on finite values. NaN and the
// infinities are spelled differently by the two, so they have a table of their own.
struct FloatCase {
    double value;
    const char* text;
};

TEST(JsonWriterFloat, FollowsTheFloatRule) {
    // The rows sit on both sides of the switch to exponent form: 1e15 has decimal exponent 15 and
    // stays plain, 1e16 does not; 0.000012345 is 1.2345e-5 and stays plain, 0.000001 has exponent
    // -6 and does not. 9007199254740993 is 2^53 + 1, which no double holds, so the literal itself
    // already rounds to ...992 before the writer sees it.
    const FloatCase cases[] = {
        {8000.0, "8000.0"},
        {1e15, "1000000000000000.0"},
        {1e16, "1e+16"},
        {9007199254740993.0, "9007199254740992.0"},
        {1.5e16, "1.5e+16"},
        {123456789012345680.0, "1.2345678901234568e+17"},
        {0.00001, "0.00001"},
        {0.000012345, "0.000012345"},
        {0.000001, "1e-6"},
        {1.5e-7, "1.5e-7"},
        {5e-324, "5e-324"},
        {0.0, "0.0"},
        {-0.0, "-0.0"},
        {12.5, "12.5"},
        {0.1, "0.1"},
        {-0.1, "-0.1"},
        {1.0 / 3.0, "0.3333333333333333"},
        {123.456, "123.456"},
        {1234567.125, "1234567.125"},
        {999999999999999.9, "999999999999999.9"},
        {DBL_MAX, "1.7976931348623157e+308"},
        {-DBL_MAX, "-1.7976931348623157e+308"},
        {DBL_MIN, "2.2250738585072014e-308"},
        {1e100, "1e+100"},
        {-2.5e-10, "-2.5e-10"},
    };
    for (const auto& c : cases) {
        std::string out;
        append_json_f64(out, c.value);
        EXPECT_EQ(out, c.text) << "value " << c.text;
        EXPECT_EQ(format_f64(c.value), c.text);
        // The shortest form must still read back to the same bits.
        if (c.value != 0.0) {
            // For nonzero finite doubles, equal values mean equal bits, so a plain comparison is
            // enough. Zeros are left out because 0.0 == -0.0 holds whatever the sign; the text
            // comparison above is what tells "0.0" from "-0.0".
            EXPECT_EQ(std::strtod(out.c_str(), nullptr), c.value) << out;
        }
    }
}

TEST(JsonWriterFloat, NonFiniteValues) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    // JSON has no number for these values, so the JSON text loses which one it was, while the
    // message text keeps it, sign included.
    const struct {
        double value;
        const char* json;
        const char* message;
    } cases[] = {
        {nan, "null", "NaN"},
        {inf, "null", "inf"},
        {-inf, "null", "-inf"},
    };
    for (const auto& c : cases) {
        std::string out;
        append_json_f64(out, c.value);
        EXPECT_EQ(out, c.json);
        EXPECT_EQ(format_f64(c.value), c.message);
    }
}

TEST(JsonWriterString, EscapesOnlyQuoteBackslashAndControlsAndReplacesWhatIsNotUtf8) {
    // The input is a std::string so that a zero byte can be a case; a char pointer would end at
    // it. Some literals are split, as in "25\xb0" "C", because a hex escape would otherwise take
    // the C as a further digit. The replacement count follows the ill-formed parts, not the bytes:
    // E2 82 is the valid start of a longer character and gives one U+FFFD, while A0 can never
    // follow ED, so ED A0 80 gives three.
    const struct {
        std::string in;
        std::string out;
    } cases[] = {
        {"", R"("")"},
        {"plain", R"("plain")"},
        {"a\"b", R"("a\"b")"},
        {"a\\b", R"("a\\b")"},
        {"\b\t\n\f\r", R"("\b\t\n\f\r")"},
        {std::string("\0", 1), R"("\u0000")"},
        {"\x01\x0b\x1f", R"("\u0001\u000b\u001f")"},
        {"\x1a", R"("\u001a")"},
        {"a/b", R"("a/b")"},
        {"\x7f", "\"\x7f\""},
        {"\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80", "\"\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80\""},
        {" ", R"(" ")"},
        {"end\\", R"("end\\")"},
        // Strings past eight bytes are scanned a word at a time: an escape
        // in the first, last or a middle byte of a word, or right after one.
        {"abcdefghijklmnopqrstuvwxyz0123456789", R"("abcdefghijklmnopqrstuvwxyz0123456789")"},
        {"\"bcdefgh", R"("\"bcdefgh")"},
        {"abcdefg\"", R"("abcdefg\"")"},
        {"abcdefgh\n", R"("abcdefgh\n")"},
        {"abcdefghijklmno\\p", R"("abcdefghijklmno\\p")"},
        {"abcdefghijk\x1fmnopq", R"("abcdefghijk\u001fmnopq")"},
        {"\x7f\x7f\x7f\x7f\x7f\x7f\x7f\x7f ", "\"\x7f\x7f\x7f\x7f\x7f\x7f\x7f\x7f \""},
        // Bytes that are not UTF-8 would make a text no reader takes back:
        // each maximal ill-formed part is written as U+FFFD.
        {"\xff\xfe\xa0\x80\xe2\x82\xac\xc3\xa9!",
         "\"\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\xe2\x82\xac\xc3\xa9!\""},
        {"25\xb0" "C", "\"25\xef\xbf\xbd" "C\""},
        {"cut \xe2\x82", "\"cut \xef\xbf\xbd\""},
        {"\xe2\x82 and on", "\"\xef\xbf\xbd and on\""},
        {"\xed\xa0\x80", "\"\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\""},  // a surrogate
        {"\xc0\xaf", "\"\xef\xbf\xbd\xef\xbf\xbd\""},                  // an overlong "/"
        {"\xf4\x90\x80\x80", "\"\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\""},  // past U+10FFFF
        {"abcdefg\xc3\xa9hijklmn\"", "\"abcdefg\xc3\xa9hijklmn\\\"\""},
        {"\xe6\x97\xa5\xe6\x9c\xac\xe8\xaa\x9e\xff\n", "\"\xe6\x97\xa5\xe6\x9c\xac\xe8\xaa\x9e\xef\xbf\xbd\\n\""},
        {"!!!!!!!!########", R"("!!!!!!!!########")"},
        {"a\tb\tc\td\te\tf\tg", R"("a\tb\tc\td\te\tf\tg")"},
    };
    for (const auto& c : cases) {
        std::string out;
        append_json_string(out, c.in);
        EXPECT_EQ(out, c.out);
        // Behind text already in the buffer, which stays as it was.
        std::string after = "[1,";
        append_json_string(after, c.in);
        EXPECT_EQ(after, "[1," + c.out);
    }
    // A view that holds no pointer at all.
    std::string out;
    append_json_string(out, std::string_view{});
    EXPECT_EQ(out, R"("")");
}

TEST(JsonWriterValue, CompactKeyOrderAndNumbers) {
    // Member order is by byte, not by alphabet: "B" (42) comes before "a" (61), and the two-byte
    // name C3 A9 after "z" (7A). The integer rows take both 64-bit extremes, which a detour
    // through double or the other signedness would spoil.
    const struct {
        nlohmann::json value;
        std::string text;
    } cases[] = {
        {nlohmann::json::parse(R"({"b":1,"a":{"z":true,"y":null}})"), R"({"a":{"y":null,"z":true},"b":1})"},
        {nlohmann::json::parse(R"({"b":"x","B":"y","a":[3,{"d":1,"c":2}]})"),
         R"({"B":"y","a":[3,{"c":2,"d":1}],"b":"x"})"},
        {nlohmann::json::parse(R"({"\u00e9":1,"z":2})"), "{\"z\":2,\"\xc3\xa9\":1}"},
        {nlohmann::json(-5), "-5"},
        {nlohmann::json(std::numeric_limits<std::int64_t>::min()), "-9223372036854775808"},
        {nlohmann::json(std::numeric_limits<std::uint64_t>::max()), "18446744073709551615"},
        {nlohmann::json(8000.0), "8000.0"},
        {nlohmann::json(1e16), "1e+16"},
        {nlohmann::json(std::nan("")), "null"},
        {nlohmann::json::array(), "[]"},
        {nlohmann::json::object(), "{}"},
        {nlohmann::json::parse(R"([[],{},[{}]])"), R"([[],{},[{}]])"},
        {nlohmann::json("a\nb"), R"("a\nb")"},
        {nlohmann::json(nullptr), "null"},
        {nlohmann::json(false), "false"},
    };
    for (const auto& c : cases) EXPECT_EQ(to_json_text(c.value), c.text);
}

TEST(JsonWriterValue, IndentedLayout) {
    // Empty objects and arrays stay on one line at every depth, and a scalar at the top gets no
    // line break.
    const struct {
        const char* input;
        const char* text;
    } cases[] = {
        {"{}", "{}"},
        {"[]", "[]"},
        {"5", "5"},
        {R"({"a":1})", "{\n  \"a\": 1\n}"},
        {R"({"b":[],"a":{}})", "{\n  \"a\": {},\n  \"b\": []\n}"},
        {R"({"a":[1,[2,[]],{"x":{}}]})",
         "{\n"
         "  \"a\": [\n"
         "    1,\n"
         "    [\n"
         "      2,\n"
         "      []\n"
         "    ],\n"
         "    {\n"
         "      \"x\": {}\n"
         "    }\n"
         "  ]\n"
         "}"},
        {R"([{"k":"v"},1.5])", "[\n  {\n    \"k\": \"v\"\n  },\n  1.5\n]"},
    };
    for (const auto& c : cases) EXPECT_EQ(to_pretty_json_text(nlohmann::json::parse(c.input)), c.text) << c.input;
}

TEST(JsonWriterStream, MemberOfEnclosingIndentedObject) {
    // The enclosing object writes its own members; the inner value continues
    // at the enclosing depth.
    std::string out;
    JsonWriter outer(out, 2);
    outer.begin_object();
    outer.key("version");
    outer.u64(3);
    outer.key("flow");
    {
        std::string inner_text;
        // Base depth 1 matches the place of "flow" inside the outer object: inner members land at
        // depth 2, four spaces in, and the closing brace at depth 1. The opening brace gets no
        // indentation, as it follows the name on the same line.
        JsonWriter inner(inner_text, 2, 1);
        inner.value(nlohmann::json::parse(R"({"nodes":[],"edges":[{"id":"e"}]})"));
        // The outer writer takes the whole text as the value of the pending key and leaves its
        // line breaks as they are, so the indentation must already be right here.
        outer.raw(inner_text);
    }
    outer.end_object();
    EXPECT_EQ(out,
              "{\n"
              "  \"version\": 3,\n"
              "  \"flow\": {\n"
              "    \"edges\": [\n"
              "      {\n"
              "        \"id\": \"e\"\n"
              "      }\n"
              "    ],\n"
              "    \"nodes\": []\n"
              "  }\n"
              "}");
}

TEST(JsonWriterStream, CompactWritesNoWhiteSpace) {
    std::string out;
    // The writer keeps a reference to the string, so the string must outlive it.
    JsonWriter w(out);
    w.begin_object();
    w.key("a");
    w.begin_array();
    w.i64(-1);
    w.u64(2);
    w.f64(0.5);
    w.null();
    w.boolean(true);
    // Raw text counts as one element in the comma bookkeeping, like the values before it.
    w.raw(R"({"pre":"made"})");
    w.end_array();
    w.key("b");
    w.string("x y");
    w.key("c");
    w.begin_object();
    // Closing straight after opening gives {} and leaves the enclosing object open; the next call
    // closes that one.
    w.end_object();
    w.end_object();
    EXPECT_EQ(out, R"({"a":[-1,2,0.5,null,true,{"pre":"made"}],"b":"x y","c":{}})");
}

TEST(JsonWriterStream, AppendsToExistingBuffer) {
    std::string out = "prefix:";
    JsonWriter w(out);
    // The bookkeeping knows only what this writer wrote, so the text already in the buffer brings
    // no comma before the value.
    w.string("v");
    EXPECT_EQ(w.out(), "prefix:\"v\"");
}

}  // namespace
}  // namespace kelm::core
