/*
 * Checks the content and row count that records turn into, byte for byte, along with the refusals.
 * A table runs the formats: each case edits a blank spec, parses its record and compares either
 * the file or the message. A second test covers cell quoting on its own, with delimiters of one
 * and of two bytes. The last one builds large batches to show that CSV size is judged by the
 * columns the rows bring, before anything is written.
 */
#include "nodes/sftp/records_file.hpp"

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace kelm::pipeline::nodes::sftp {
namespace {

using nlohmann::json;

// `settings` is a function so that a case states just what differs from a fresh spec.
struct Case {
    std::string name;
    std::function<void(SftpNodeSpec&)> settings;
    RecordsFormat format;
    std::string record;
    std::string content;  // or "error: " and the message
    // Error cases leave this out, as they end before the count is compared.
    std::uint64_t rows = 0;
};

TEST(WriteRecordsFile, FormatsAndTheirErrors) {
    auto none = [](SftpNodeSpec&) {};
    auto records = [](SftpNodeSpec& s) { s.records = "items"; };
    // Builds a settings function out of options. The inner lambda copies `opts`, because the
    // parameter is gone by the time the table runs it.
    auto csv = [](CsvOpts opts) { return [opts](SftpNodeSpec& s) { s.csv = opts; }; };
    CsvOpts crlf;
    crlf.crlf = true;
    CsvOpts headless;
    headless.header = false;
    // Naming the column gets an empty batch past the "no fields" refusal; without a header there
    // are then no lines at all, so the content is empty.
    headless.columns = std::vector<std::string>{"a"};
    CsvOpts only_columns;
    // With no rows to collect names from, the header can come only from this list.
    only_columns.columns = std::vector<std::string>{"a"};
    CsvOpts bad;
    bad.delimiter = "ab";
    CsvOpts semicolon;
    semicolon.delimiter = ";";
    // Record members appear in sorted order in the expected files, whatever their order in the
    // input. Where a row is not an object, as with `7` under three columns, the line is just two
    // delimiters. In the "no fields" case neither `1` nor `{}` brings a name.
    const std::vector<Case> cases = {
        {"json drops top-level underscores only", none, RecordsFormat::json, R"({"a":1,"_trace":2,"b":{"_c":3}})",
         R"({"a":1,"b":{"_c":3}})", 1},
        {"json batch", records, RecordsFormat::json, R"({"items":[{"_k":1},2]})", R"([{"_k":1},2])", 2},
        {"json empty batch", records, RecordsFormat::json, R"({"items":[]})", "[]", 0},
        {"json null batch", records, RecordsFormat::json, R"({"items":null})", "[]", 0},
        {"json object batch", records, RecordsFormat::json, R"({"items":{"a":1}})", R"([{"a":1}])", 1},
        {"json missing batch", records, RecordsFormat::json, R"({})", "error: `records` path 'items' is not in the record"},
        {"ndjson", records, RecordsFormat::ndjson, R"({"items":[{"a":1},{"b":2}]})", "{\"a\":1}\n{\"b\":2}\n", 2},
        {"ndjson empty", records, RecordsFormat::ndjson, R"({"items":[]})", "\n", 0},
        {"csv columns collected", records, RecordsFormat::csv, R"({"items":[{"b":1,"a":"x"},{"c":true}]})",
         "a,b,c\nx,1,\n,,true\n", 2},
        {"csv crlf", [&](SftpNodeSpec& s) {
        s.records = "items";
        csv(crlf)(s); }, RecordsFormat::csv,
         R"({"items":[{"a":1}]})", "a\r\n1\r\n", 1},
        {"csv no header empty batch", [&](SftpNodeSpec& s) {
        s.records = "items";
        csv(headless)(s); },
         RecordsFormat::csv, R"({"items":[]})", "", 0},
        {"csv header alone", [&](SftpNodeSpec& s) {
        s.records = "items";
        csv(only_columns)(s); }, RecordsFormat::csv,
         R"({"items":[]})", "a\n", 0},
        {"csv values as text", none, RecordsFormat::csv,
         R"j({"amount":-12.5,"n":null,"nested":{"x":[1]},"q":"say \"hi\"","s":" pad","t":"a,b","u":"=SUM(A1)"})j",
         "amount,n,nested,q,s,t,u\n-12.5,,\"{\"\"x\"\":[1]}\",\"say \"\"hi\"\"\",\" pad\",\"a,b\",=SUM(A1)\n", 1},
        {"csv other delimiter", [&](SftpNodeSpec& s) {
        // Under `;` a comma is an ordinary character, so `1,5` stays bare while `x;y` is quoted.
        csv(semicolon)(s); }, RecordsFormat::csv, R"({"a":"1,5","b":"x;y"})",
         "a;b\n1,5;\"x;y\"\n", 1},
        {"csv rows that are not objects", records, RecordsFormat::csv, R"({"items":[{"a":1,"b":2,"c":3},7]})",
         "a,b,c\n1,2,3\n,,\n", 2},
        {"csv no fields", records, RecordsFormat::csv, R"({"items":[1,{}]})",
         "error: nothing to write as CSV: the records have no fields (set csv.columns)"},
        {"csv bad delimiter", [&](SftpNodeSpec& s) {
        csv(bad)(s); }, RecordsFormat::csv, R"({"a":1})",
         "error: csv.delimiter must be one character (or tab), got 'ab'"},
        {"text", [](SftpNodeSpec& s) {
        // The text is written as it stands: the newline expected at the end is the value's own.
        s.content = "body"; }, RecordsFormat::text, R"({"body":"line\n"})", "line\n", 1},
        {"text of a number", [](SftpNodeSpec& s) {
        s.content = "n"; }, RecordsFormat::text, R"({"n":5})", "5", 1},
        {"text of an object is written as the json format writes it", [](SftpNodeSpec& s) {
        // `1e15` is parsed as a floating-point number, so it is written with a trailing `.0`
        // instead of as an integer.
        s.content = "body"; }, RecordsFormat::text, R"({"body":{"x":0.00001,"y":1e15}})",
         R"({"x":0.00001,"y":1000000000000000.0})", 1},
        {"text null", [](SftpNodeSpec& s) {
        s.content = "n"; }, RecordsFormat::text, R"({"n":null})",
         "error: `content` path 'n' is not in the record"},
        {"text checks records too", [](SftpNodeSpec& s) {
        // `n` is present, so only the `records` lookup can fail here.
        s.content = "n";
        s.records = "x"; }, RecordsFormat::text,
         R"({"n":1})", "error: `records` path 'x' is not in the record"},
};
for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SftpNodeSpec spec;
    spec.id = "up";
    c.settings(spec);
    auto file = write_records_file(spec, c.format, json::parse(c.record));
    // The prefix selects the branch, and `continue` keeps a failed result away from the checks
    // that read its file.
    if (c.content.starts_with("error: ")) {
        ASSERT_FALSE(file);
        EXPECT_EQ("error: " + file.error().message, c.content);
        continue;
    }
    ASSERT_TRUE(file) << file.error().message;
    EXPECT_EQ(file->content, c.content);
    EXPECT_EQ(file->rows, c.rows);
}
}

// Spaces count only at the ends of a cell, and tabs do not count at all. The last two lines use a
// two-byte delimiter: it is found inside a cell, and the comma stops being special.
TEST(QuoteCsvCell, OnlyWhatNeedsIt) {
    EXPECT_EQ(quote_csv_cell("", ','), "");
    EXPECT_EQ(quote_csv_cell("plain", ','), "plain");
    EXPECT_EQ(quote_csv_cell("\tx\t", ','), "\tx\t");
    EXPECT_EQ(quote_csv_cell("a b", ','), "a b");
    EXPECT_EQ(quote_csv_cell("x ", ','), "\"x \"");
    EXPECT_EQ(quote_csv_cell("a\rb", ','), "\"a\rb\"");
    EXPECT_EQ(quote_csv_cell("a§b", U'§'), "\"a§b\"");
    EXPECT_EQ(quote_csv_cell("a,b", U'§'), "a,b");
}

}  // namespace
}  // namespace kelm::pipeline::nodes::sftp

namespace kelm::pipeline::nodes::sftp {
namespace {

// A batch whose rows each name fields of their own would give every row a
// cell for every name any row has: refused before it is built, unless the
// columns are named.
TEST(WriteRecordsFile, CsvEmptyCellsAreBoundedByTheColumnsTheRowsBring) {
    // With `own_names` row i holds the single field `k<i>`, so 20000 rows bring 20000 columns;
    // otherwise the rows share `a` and `b`.
    const auto batch = [](bool own_names) {
        json items = json::array();
        for (int i = 0; i < 20000; ++i)
            items.push_back(own_names ? json{{"k" + std::to_string(i), 1}} : json{{"a", i}, {"b", i}});
        return json{{"items", std::move(items)}};
    };
    struct Sized {
        const char* name;
        bool own_names;
        // Nothing here means the columns are collected from the rows.
        std::optional<std::vector<std::string>> columns;
        bool header;
        std::string error;  // empty: written
    };
    // 19999 delimiters on each of 20001 lines would take 399999999 bytes, over the limit of
    // 268435456. Dropping the header saves one line, 19999 bytes, and changes nothing.
    const std::string refused =
        "the CSV file would be larger than 256 MiB (20000 rows of 20000 columns): set csv.columns";
    // The third case uses the same rows as the first, yet passes because one named column needs no
    // delimiters; its rows after the first are blank lines.
    const Sized cases[] = {
        {"a name of its own in every row", true, std::nullopt, true, refused},
        {"the same without a header", true, std::nullopt, false, refused},
        {"the same with the columns named", true, std::vector<std::string>{"k0"}, true, ""},
        {"names the rows share", false, std::nullopt, true, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SftpNodeSpec spec;
        spec.records = "items";
        CsvOpts opts;
        opts.columns = c.columns;
        opts.header = c.header;
        spec.csv = opts;
        auto file = write_records_file(spec, RecordsFormat::csv, batch(c.own_names));
        if (!c.error.empty()) {
            ASSERT_FALSE(file);
            EXPECT_EQ(file.error().message, c.error);
            continue;
        }
        ASSERT_TRUE(file) << file.error().message;
        EXPECT_EQ(file->rows, 20000u);
        // 20000 rows and the header, as both written cases have one.
        EXPECT_EQ(std::count(file->content.begin(), file->content.end(), '\n'), 20001);
        // The longest line, `19999,19999` and its newline, is 12 bytes, so 16 per line leaves room
        // while still catching stray columns.
        EXPECT_LT(file->content.size(), 20001u * 16);
    }
}

}  // namespace
}  // namespace kelm::pipeline::nodes::sftp
