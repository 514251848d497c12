/*
 * Checks CsvOpts at its two stages: first reading it from JSON and YAML and writing it back, then
 * the rules that parse_csv_delimiter and check_csv_opts apply to values already read. Reading
 * refuses only wrong types and numbers out of range, so a delimiter such as ";;" gets through the
 * first stage and is caught in the second. Error texts are mostly compared whole, because users
 * see them.
 */
#include "sftp/csv_opts.hpp"

#include <gtest/gtest.h>

#include "core/core_test_support.hpp"

namespace kelm::sftp {
namespace {

using core::test_support::read_yaml;
using nlohmann::json;

// On success this gives a text that matches no expected message, so a value wrongly accepted shows
// up as a plain mismatch.
std::string csv_json_error(const char* text) {
    auto v = core::read_json_value<CsvOpts>(json::parse(text));
    return v ? "<read without error>" : v.error().with_path();
}

// Only the fields given are kept, and only they are written back, from JSON
// and YAML alike.
TEST(CsvOpts, ReadsAndWritesBackThePresentFields) {
    struct Case {
        const char* json_text;
        const char* yaml;
        const char* written;
    };
    // `written` lists only fields that hold a value: a null in the input leaves its field empty,
    // and empty fields are not written, so the last row comes out as crlf alone.
    const Case cases[] = {
        {"{}", "{}", "{}"},
        {R"({"delimiter":";","header":false,"columns":["a","b"],"skip_rows":2,"trim":false,"typed":true,"crlf":true})",
         "{delimiter: ';', header: false, columns: [a, b], skip_rows: 2, trim: false, typed: true, crlf: true}",
         R"({"delimiter":";","header":false,"columns":["a","b"],"skip_rows":2,"trim":false,"typed":true,"crlf":true})"},
        // Null counts as absent; other keys, a capitalised one among them, are ignored.
        {R"({"header":null,"Header":5,"delimiter":null,"crlf":true})",
         "{header: ~, Header: 5, delimiter: ~, crlf: true}", R"({"crlf":true})"},
    };
    for (const auto& c : cases) {
        auto from_json = core::read_json_value<CsvOpts>(json::parse(c.json_text));
        ASSERT_TRUE(from_json) << c.json_text << ": " << from_json.error().with_path();
        EXPECT_EQ(core::write_json_text(*from_json), c.written) << c.json_text;
        auto from_yaml = read_yaml<CsvOpts>(c.yaml);
        ASSERT_TRUE(from_yaml) << c.yaml << ": " << from_yaml.error().with_path();
        EXPECT_EQ(*from_yaml, *from_json) << c.yaml;
        // Reading back what was written must give an equal value, so leaving out the empty fields
        // loses nothing.
        auto again = core::read_json_value<CsvOpts>(core::to_json_value(*from_json));
        ASSERT_TRUE(again);
        EXPECT_EQ(*again, *from_json);
    }
    auto header_null = read_yaml<CsvOpts>("header: ~");
    ASSERT_TRUE(header_null);
    EXPECT_FALSE(header_null->header.has_value());
}

TEST(CsvOpts, RefusesValuesOfTheWrongKind) {
    struct Case {
        const char* input;
        const char* message;
    };
    // Each message starts with the path to the bad value, with list positions counted from 0, so
    // the 1 in ["a",1] is columns[1]. The last row has no path because the document itself is of
    // the wrong kind. -1 is a whole number out of range and thus an invalid value, while 1.5 is an
    // invalid type.
    const Case cases[] = {
        {R"({"header":"yes"})", "header: invalid type: string \"yes\", expected a boolean"},
        {R"({"trim":1})", "trim: invalid type: integer `1`, expected a boolean"},
        {R"({"delimiter":9})", "delimiter: invalid type: integer `9`, expected a string"},
        {R"({"columns":"a,b"})", "columns: invalid type: string \"a,b\", expected a sequence"},
        {R"({"columns":["a",1]})", "columns[1]: invalid type: integer `1`, expected a string"},
        {R"({"skip_rows":-1})", "skip_rows: invalid value: integer `-1`, expected u64"},
        {R"({"skip_rows":1.5})", "skip_rows: invalid type: floating point `1.5`, expected u64"},
        {R"([";"])", "invalid type: sequence, expected struct CsvOpts"},
    };
    for (const auto& c : cases) EXPECT_EQ(csv_json_error(c.input), c.message) << c.input;
    // YAML words other than true and false are texts, not booleans.
    EXPECT_EQ(core::test_support::yaml_error_without_position<CsvOpts>("header: yes"),
              "header: invalid type: string \"yes\", expected a boolean");
    // Only the start of the message is compared; what follows the field name is left open.
    EXPECT_TRUE(
        core::test_support::yaml_error<CsvOpts>("crlf: true\ncrlf: false").starts_with("duplicate field `crlf`"));
}

TEST(CsvOpts, ParsesTheDelimiter) {
    struct Case {
        std::optional<std::string> delimiter;
        char32_t separator;
    };
    // "\\t" is a backslash and a letter, as a setting typed by hand would hold it, and "\t" is the
    // tab itself. The two multi-byte rows take two and four bytes of UTF-8 but are one character
    // each.
    const Case accepted[] = {
        {std::nullopt, U','}, {"", U','},    {";", U';'},    {"|", U'|'}, {"\xC2\xA7", U'\u00A7'},
        {"tab", U'\t'},       {"\t", U'\t'}, {"\\t", U'\t'}, {" ", U' '}, {"\xF0\x9F\x98\x80", U'\U0001F600'},
    };
    for (const auto& c : accepted) {
        auto r = parse_csv_delimiter(c.delimiter);
        ASSERT_TRUE(r) << c.delimiter.value_or("<none>") << ": " << r.error().message;
        EXPECT_EQ(*r, c.separator) << c.delimiter.value_or("<none>");
    }
    // "TAB" fails because the word is matched in lower case only, and "\\n" because the tab is the
    // only escape that is understood. "\xC2" starts a two-byte character that never ends, so it is
    // not valid UTF-8.
    const char* refused[] = {";;", "\n", "\r", "\"", "TAB", "\\n", "\xC2", "ab"};
    for (const char* d : refused) {
        auto r = parse_csv_delimiter(std::string(d));
        ASSERT_FALSE(r) << d;
        EXPECT_EQ(r.error().message, std::string("csv.delimiter must be one character (or tab), got '") + d + "'");
    }
}

TEST(CsvOpts, ChecksTheDelimiterThenTheColumns) {
    struct Case {
        CsvOpts opts;
        const char* message;  // nullptr: passes
    };
    using Names = std::vector<std::string>;
    // Blank means nothing but white space, so " b " passes with its spaces while " " does not. One
    // bad name is enough to refuse the whole list.
    const Case cases[] = {
        {CsvOpts{}, nullptr},
        {CsvOpts{.delimiter = "tab", .columns = Names{"a", " b "}}, nullptr},
        {CsvOpts{.columns = Names{}}, "csv.columns must list non-empty names"},
        {CsvOpts{.columns = Names{"a", " "}}, "csv.columns must list non-empty names"},
        {CsvOpts{.columns = Names{""}}, "csv.columns must list non-empty names"},
        // The delimiter is checked first.
        {CsvOpts{.delimiter = ";;", .columns = Names{}}, "csv.delimiter must be one character (or tab), got ';;'"},
    };
    for (const auto& c : cases) {
        auto r = check_csv_opts(c.opts);
        if (c.message == nullptr) {
            EXPECT_TRUE(r) << core::write_json_text(c.opts) << ": " << r.error().message;
        } else {
            ASSERT_FALSE(r) << core::write_json_text(c.opts);
            EXPECT_EQ(r.error().message, c.message);
        }
    }
}

}  // namespace
}  // namespace kelm::sftp
