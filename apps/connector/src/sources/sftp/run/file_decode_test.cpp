/*
 * Feeds small in-memory files to decode_file and compares the records, the count or the error text
 * with expected values held in tables. One group of tests fixes what the formats yield, another
 * that the limited overload agrees with the unlimited one and still reports errors first. Two more
 * bound the cost of hostile-looking CSV, by peak heap and by input sizes at which repeated
 * scanning would be slow. The cell typing, the field push and the size check are also called
 * directly, without a file around them. The tests share no state; they have in common just the
 * small builders and the case type at the top.
 */
#include "sources/sftp/run/file_decode.hpp"

#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/heap_peak_test_support.hpp"

namespace kelm::pipeline::sftp_source {
namespace {

using nlohmann::json;
using sources::poll::FixedColumn;
using sources::poll::SftpFileFormat;
using sources::poll::SftpFormat;

// Called bare it gives the default CSV options, which the tables rely on: a header row, comma as
// delimiter, trimming on and cells kept as text.
SftpFormat csv(sftp::CsvOpts opts = {}) {
    SftpFormat f;
    f.format = SftpFileFormat::csv;
    f.csv = std::move(opts);
    return f;
}

// Leaves the option blocks of the format at their defaults, so a test that needs a path or columns
// sets them on the returned copy.
SftpFormat of(SftpFileFormat kind) {
    SftpFormat f;
    f.format = kind;
    return f;
}

// Each file and its records as JSON text, or "error: " and the message.
struct Case {
    std::string name;
    SftpFormat format;
    std::string bytes;
    // For a success this is parsed and compared as JSON, so member order and spacing do not
    // matter; for an error it must match the message to the letter.
    std::string expected;
};

// A case that should fail but decodes shows up here as its records in JSON, so the mismatch
// printed by the test tells what came out instead of the error.
std::string outcome(const Result<std::vector<json>>& r) {
    if (!r) return "error: " + r.error().message;
    return json(*r).dump();
}

TEST(DecodeFile, TheFormatsTable) {
    sftp::CsvOpts typed;
    typed.typed = true;
    sftp::CsvOpts no_header;
    no_header.header = false;
    sftp::CsvOpts untrimmed;
    untrimmed.trim = false;
    sftp::CsvOpts skip2;
    skip2.skip_rows = 2;
    sftp::CsvOpts semicolon;
    semicolon.delimiter = ";";
    sftp::CsvOpts columns;
    // With the header option still on, the first row is consumed and its names dropped:
    // "a,b\n1,2\n" gives x and y, and no record for the a,b row.
    columns.columns = std::vector<std::string>{"x", "y"};
    sftp::CsvOpts bad_delimiter;
    bad_delimiter.delimiter = ";;";
    SftpFormat json_path = of(SftpFileFormat::json);
    json_path.json.path = "data.items";
    SftpFormat json_blank_path = of(SftpFileFormat::json);
    // A path of white space counts as no path, so the whole document is taken as the value.
    json_blank_path.json.path = "  ";
    SftpFormat xml_records = of(SftpFileFormat::xml);
    xml_records.xml.record_path = "Orders.Order";
    SftpFormat xml_missing = of(SftpFileFormat::xml);
    xml_missing.xml.record_path = "Order";
    SftpFormat fixed = of(SftpFileFormat::fixed);
    // Name, 1-based start and width, counted in characters and not bytes. In "äöü123456789" the id
    // is characters 1 to 3, and qty starts at character 10, giving "789" although the width is 5.
    // A line that ends before a column starts gives null, as "XYZ45678" does for qty. The columns
    // need not be listed in order of position.
    fixed.fixed = {FixedColumn{"qty", 10, 5}, FixedColumn{"id", 1, 3}};

    // Pairs of near-equal inputs mark the borders of the rules. A lone null document gives no
    // record, but a null inside an array gives one. The byte-order mark is dropped from CSV and
    // kept in raw content. Text after a closing quote joins the cell, so "ab"cd reads as abcd, and
    // a quoted cell keeps the space that follows it.
    const std::vector<Case> cases = {
        {"csv plain", csv(), "a,b\n1,2\n", R"([{"a":"1","b":"2"}])"},
        {"csv typed", csv(typed), "a,b\n1,2", R"([{"a":1,"b":2}])"},
        {"csv CRLF", csv(), "a,b\r\n1,2\r\n3,4\r\n", R"([{"a":"1","b":"2"},{"a":"3","b":"4"}])"},
        {"csv blank rows", csv(), "a,b\n\n1,2\n   \n\"\"\n3,4", R"([{"a":"1","b":"2"},{"a":"3","b":"4"}])"},
        {"csv blank row untrimmed", csv(untrimmed), "a\n   \n", R"([{"a":"   "}])"},
        {"csv id,,id header", csv(), "id,,id\n1,2,3\n", R"([{"col2":"2","id":"1","id_2":"3"}])"},
        {"csv no header", csv(no_header), "1,2\n", R"([{"col1":"1","col2":"2"}])"},
        {"csv columns over the header", csv(columns), "a,b\n1,2\n", R"([{"x":"1","y":"2"}])"},
        {"csv short and long rows", csv(), "a,b\n1\n1,2,3\n", R"([{"a":"1","b":null},{"a":"1","b":"2","col3":"3"}])"},
        {"csv quotes", csv(), "a,b,c,d\n  \"x, y\" ,q\"r,\"say \"\"hi\"\"\",\"ab\"cd\n",
         R"([{"a":"x, y ","b":"q\"r","c":"say \"hi\"","d":"abcd"}])"},
        {"csv quoted line break", csv(), "a,b\n\"1\r\n2\",x\n3,y\n", R"([{"a":"1\r\n2","b":"x"},{"a":"3","b":"y"}])"},
        {"csv unclosed quote", csv(), "a\n1\n2\n3\n4\n5\n\"x,\n\n",
         "error: csv: a quoted cell that starts on line 7 is never closed"},
        {"csv skip rows", csv(skip2), "junk\nmore junk\nid\n7\n", R"([{"id":"7"}])"},
        {"csv delimiter", csv(semicolon), "a;b\n1,5;2\n", R"([{"a":"1,5","b":"2"}])"},
        {"csv bad delimiter", csv(bad_delimiter), "a\n",
         "error: csv.delimiter must be one character (or tab), got ';;'"},
        {"csv empty file", csv(), "", "[]"},
        {"csv byte-order mark", csv(),
         "\xEF\xBB\xBF"
         "a\n1\n",
         R"([{"a":"1"}])"},
        {"not UTF-8", csv(), "a\n\xFF\n", "error: the file is not valid UTF-8 text"},
        {"json array", of(SftpFileFormat::json), R"([{"a":1},2,null])", R"([{"a":1},{"value":2},{"value":null}])"},
        {"json null", of(SftpFileFormat::json), "null", "[]"},
        {"json scalar", of(SftpFileFormat::json), "5", R"([{"value":5}])"},
        {"json path", json_path, R"({"data":{"items":[{"n":1},{"n":2}]}})", R"([{"n":1},{"n":2}])"},
        {"json blank path", json_blank_path, R"({"a":1})", R"([{"a":1}])"},
        {"json path missing", json_path, R"({"data":{}})", "error: json.path 'data.items' is not in the document"},
        {"ndjson", of(SftpFileFormat::ndjson), "{\"a\":1}\r\n\n7\n[3,4]\nnull\n",
         R"([{"a":1},{"value":7},{"value":3},null])"},
        {"xml whole", of(SftpFileFormat::xml), "<Orders><Order id=\"1\"/></Orders>",
         R"([{"Orders":{"Order":{"@id":"1"}}}])"},
        {"xml records", xml_records, "<Orders><Order>a</Order><Order>b</Order><Order>c</Order></Orders>",
         R"([{"value":"a"},{"value":"b"},{"value":"c"}])"},
        {"xml path missing", xml_missing, "<Orders/>",
         "error: xml.record_path 'Order' is not in the document (start with the root element name)"},
        {"lines", of(SftpFileFormat::lines), " one \r\n\n  \ntwo", R"([{"line":" one "},{"line":"two"}])"},
        {"fixed", fixed, "ABC      12 \nXYZ45678\n\n", R"([{"id":"ABC","qty":"12"},{"id":"XYZ","qty":null}])"},
        {"fixed by characters", fixed, "äöü123456789", R"([{"id":"äöü","qty":"789"}])"},
        {"raw text", of(SftpFileFormat::raw), "\xEF\xBB\xBFhi", R"([{"content":"\ufeffhi"}])"},
        {"raw bytes", of(SftpFileFormat::raw), "\xFF", R"([{"content_base64":"/w=="}])"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto decoded = decode_file(c.bytes, c.format);
        // The prefix alone decides whether a case expects failure.
        if (c.expected.starts_with("error: ")) {
            EXPECT_EQ(outcome(decoded), c.expected);
            continue;
        }
        // A fatal assertion leaves the whole test, so the cases after a failing one do not run; it
        // also keeps the next line from reading a result that holds no value.
        ASSERT_TRUE(decoded) << decoded.error().message;
        EXPECT_EQ(json(*decoded), json::parse(c.expected));
    }
}

TEST(DecodeFile, BrokenJsonNamesItsLine) {
    auto r = decode_file("{\"a\":1}\n\n{oops\n", of(SftpFileFormat::ndjson));
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().message.starts_with("line 3: invalid JSON: ")) << r.error().message;
    auto whole = decode_file("[1,", of(SftpFileFormat::json));
    ASSERT_FALSE(whole);
    // A whole document carries no line prefix. Just the start is compared here, because the rest
    // is the parser's own wording.
    EXPECT_TRUE(whole.error().message.starts_with("invalid JSON: ")) << whole.error().message;
    auto xml = decode_file("<a>", of(SftpFileFormat::xml));
    ASSERT_FALSE(xml);
    EXPECT_TRUE(xml.error().message.starts_with("invalid XML: ")) << xml.error().message;
}

// At a limit of the file's count every record is built; one below it the
// same count comes back with none.
TEST(DecodeFile, TheCountIsTheNumberOfRecordsBuilt) {
    sftp::CsvOpts untrimmed;
    untrimmed.trim = false;
    sftp::CsvOpts skip2;
    skip2.skip_rows = 2;
    sftp::CsvOpts skip_all;
    // More than the two rows of its case, which must give zero records and no error.
    skip_all.skip_rows = 9;
    sftp::CsvOpts no_header;
    no_header.header = false;
    sftp::CsvOpts tab;
    // The delimiter may be given as this word instead of the character itself.
    tab.delimiter = "tab";
    SftpFormat json_path = of(SftpFileFormat::json);
    json_path.json.path = "data.items";
    SftpFormat xml_records = of(SftpFileFormat::xml);
    xml_records.xml.record_path = "Orders.Order";
    SftpFormat fixed = of(SftpFileFormat::fixed);
    fixed.fixed = {FixedColumn{"id", 1, 3}};

    struct Counted {
        std::string name;
        SftpFormat format;
        std::string bytes;
        std::uint64_t count;
    };
    // Blank rows are where counting and building could drift apart. Under trimming, a row of
    // spaces or a lone "" is dropped, but a quoted empty cell with a space after it holds that
    // space and makes a record, hence 3 and not 2. A row of one tab has two empty cells and also
    // counts. Dropped rows do not use up skip_rows: in "junk\n\nmore\nid\n7\n8" the two skipped
    // are junk and more, so id is the header and 2 records follow.
    const std::vector<Counted> cases = {
        {"csv quoted line breaks", csv(), "a,b\n\"1\n2\n3\",x\n\"y\r\nz\",w\n", 2},
        {"csv dropped empty rows", csv(), "a\n\n1\n   \n\"\"\n  \"\" \n2\n\n", 3},
        {"csv blank row untrimmed", csv(untrimmed), "a\n   \n\n", 1},
        {"csv empty rows before skip_rows", csv(skip2), "junk\n\nmore\nid\n7\n8", 2},
        {"csv skip_rows beyond the rows", csv(skip_all), "a\n1\n", 0},
        {"csv header only", csv(), "a,b\n", 0},
        {"csv without header", csv(no_header), "1\n2\n\n3", 3},
        {"csv quote closed at the end", csv(), "a\n\"x\"", 1},
        {"csv quoted empty cell at the end", csv(), "a\n1\n\"\"", 1},
        {"csv tab rows", csv(tab), "a\tb\n\t\n1\t2\n", 2},
        {"csv byte-order mark", csv(),
         "\xEF\xBB\xBF"
         "a\n1\n",
         1},
        {"csv empty file", csv(), "", 0},
        {"ndjson", of(SftpFileFormat::ndjson), "{\"a\":1}\r\n\n  \n7\n[]\nnull", 4},
        {"lines", of(SftpFileFormat::lines), " one \r\n\n \t\ntwo\n\u3000\nthree", 3},
        {"fixed", fixed, "ABC 12\n\n   \nXYZ", 2},
        {"json array", of(SftpFileFormat::json), R"([{"a":1},2,null])", 3},
        {"json object", of(SftpFileFormat::json), R"({"a":[1,2]})", 1},
        {"json null", of(SftpFileFormat::json), "null", 0},
        {"json path to an array", json_path, R"({"data":{"items":[1,2,3,4]}})", 4},
        {"json path to an object", json_path, R"({"data":{"items":{"n":1}}})", 1},
        {"xml whole", of(SftpFileFormat::xml), "<Orders><Order/><Order/></Orders>", 1},
        {"xml records", xml_records, "<Orders><Order>a</Order><Order>b</Order><Order>c</Order></Orders>", 3},
        {"xml one record element", xml_records, "<Orders><Order>a</Order></Orders>", 1},
        {"raw", of(SftpFileFormat::raw), "a\nb\n", 1},
    };
    for (const Counted& c : cases) {
        SCOPED_TRACE(c.name);
        // The unlimited overload is the reference that both limited calls are held against.
        auto all = decode_file(c.bytes, c.format);
        ASSERT_TRUE(all) << all.error().message;
        EXPECT_EQ(all->size(), c.count);
        // The limit is inclusive: a file with exactly that many records still gets them built.
        auto at_limit = decode_file(c.bytes, c.format, c.count);
        ASSERT_TRUE(at_limit) << at_limit.error().message;
        EXPECT_EQ(at_limit->count, c.count);
        EXPECT_EQ(at_limit->records, *all);
        // The count is unsigned, so 0 - 1 would wrap to the largest 64-bit value and no file could
        // be over such a limit.
        if (c.count == 0) continue;
        auto over = decode_file(c.bytes, c.format, c.count - 1);
        ASSERT_TRUE(over) << over.error().message;
        // The full count must come back, not the limit or the point where building stopped, so a
        // caller can say how large the file really is.
        EXPECT_EQ(over->count, c.count);
        EXPECT_TRUE(over->records.empty());
    }
}

// A file that is broken and over the limit too fails as broken.
TEST(DecodeFile, DecodeErrorsComeBeforeTheRecordLimit) {
    std::string rows = "id\n";
    std::string objects;
    // Fifty rows after the header put the next CSV line at 52; for the objects, which have no
    // header, the loop further down adds a blank line to reach the same number.
    for (int i = 0; i < 50; ++i) {
        rows += "1\n";
        objects += "{}\n";
    }
    sftp::CsvOpts bad_delimiter;
    bad_delimiter.delimiter = ";;";
    SftpFormat json_path = of(SftpFileFormat::json);
    json_path.json.path = "data";
    SftpFormat xml_missing = of(SftpFileFormat::xml);
    xml_missing.xml.record_path = "Order";
    const std::vector<Case> cases = {
        {"csv quote left open after many rows", csv(), rows + "\"open\n",
         "error: csv: a quoted cell that starts on line 52 is never closed"},
        {"csv bad delimiter", csv(bad_delimiter), rows,
         "error: csv.delimiter must be one character (or tab), got ';;'"},
        {"not UTF-8", of(SftpFileFormat::lines), objects + "\xFF", "error: the file is not valid UTF-8 text"},
        {"json path missing", json_path, "[1,2,3]", "error: json.path 'data' is not in the document"},
        {"xml path missing", xml_missing, "<Orders><Order/><Order/></Orders>",
         "error: xml.record_path 'Order' is not in the document (start with the root element name)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto limited = decode_file(c.bytes, c.format, 1);
        ASSERT_FALSE(limited);
        EXPECT_EQ("error: " + limited.error().message, c.expected);
    }
    // Every line is checked even when none is kept, with the parser's own words.
    for (const char* broken : {"{oops", "[1,2", "{\"a\":1} x", "\"\\q\"", "01", "tru"}) {
        SCOPED_TRACE(broken);
        // The valid line after the broken one makes sure that the error is found in the middle of
        // the text and not just at its end.
        const std::string text = objects + "\n" + broken + "\n{}\n";
        auto limited = decode_file(text, of(SftpFileFormat::ndjson), 1);
        ASSERT_FALSE(limited);
        auto whole = decode_file(text, of(SftpFileFormat::ndjson));
        ASSERT_FALSE(whole);
        // The limited call may check lines without building values, so this holds it to the same
        // message, line number included, as the call that builds them.
        EXPECT_EQ(limited.error().message, whole.error().message);
        EXPECT_TRUE(limited.error().message.starts_with("line 52: invalid JSON: ")) << limited.error().message;
    }
}

// Every record holds every header name: a file of a wide header and many
// short rows would make records thousands of times its size. It fails
// instead; a wide file of real width still decodes.
TEST(DecodeFile, ACsvWhoseRecordsWouldDwarfItFails) {
    // The text has one byte more than the header, plus the row's length and one for each row. The
    // first case is thus 4,000 + 4,000 × 2 = 12,000 bytes, yet would make 4,000 × 4,000 = 16
    // million members.
    const auto rows_of = [](std::string header, std::size_t count, std::string row) {
        std::string text = std::move(header) + "\n";
        for (std::size_t i = 0; i < count; ++i) text += row + "\n";
        return text;
    };
    // A file is refused by its widest row before any cell is kept, or by
    // its records before they are built: the heap never holds them.
    const struct {
        std::string name;
        std::string text;
        bool decodes;
        // 64 MiB unless a case sets its own bound, as the one with 2,000 full rows does with 50
        // MiB.
        std::size_t peak_below = 64u << 20;
    } cases[] = {
        {"4000 empty names, 4000 rows of one cell", rows_of(std::string(3999, ','), 4000, "x"), false},
        {"one name of 200 KB, 20000 rows", rows_of(std::string(200'000, 'n'), 20000, "x"), false},
        // The cells as read are let go row by row as the records take them,
        // not held beside all the records (61 MB before).
        {"200 columns, 2000 full rows", rows_of(std::string(199, ','), 2000, std::string(199, ',')), true, 50u << 20},
        // Cells the rows have cost too, and a header's whether or not a
        // row follows.
        {"one row of 4000000 empty cells", rows_of("a", 1, std::string(4'000'000, ',')), false},
        {"a header of 4000000 empty names and no row", std::string(4'000'000, ',') + "\n", false},
        {"a header of 4000000 empty names and one row", rows_of(std::string(4'000'000, ','), 1, "x"), false},
        {"a header of 20000 names and one row", rows_of(std::string(19'999, ','), 1, "x"), true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Stays empty when no peak can be measured, and the bound is then not checked while the
        // outcome still is.
        std::optional<std::size_t> peak;
        Result<std::vector<json>> decoded = std::vector<json>{};
        {
            // Created after the input text and destroyed before the assertions, so that the
            // measurement surrounds the decoding alone.
            core::test_support::HeapPeak heap;
            decoded = decode_file(c.text, of(SftpFileFormat::csv));
            peak = heap.peak();
        }
        EXPECT_EQ(decoded.has_value(), c.decodes);
        if (!c.decodes) {
            EXPECT_TRUE(decoded.error().message.starts_with("csv: the records would take about "))
                << decoded.error().message;
        }
        if (peak) EXPECT_LT(*peak, c.peak_below);
    }
}

// A quote opens a cell only after white space alone; a long blank run
// followed by many quotes is read once, not again at every quote (100,000
// of each took minutes).
TEST(DecodeFile, QuotesAfterALongBlankRunAreReadInOnePass) {
    // Going back over the blanks at every quote would take about 100,000 × 100,000 = 10 billion
    // steps, against some 200,000 for a single pass.
    constexpr std::size_t kRun = 100000;
    // Three bytes in UTF-8, so white space before a quote has to be recognised by character and
    // not by byte.
    const std::string ideographic_space = "\u3000";
    const struct {
        const char* name;
        std::string bytes;
        std::string value;
    } cases[] = {
        {"spaces, a letter, quotes", std::string(kRun, ' ') + "x" + std::string(kRun, '"'),
         "x" + std::string(kRun, '"')},
        {"ideographic spaces",
         [&] {
             std::string text;
             for (std::size_t i = 0; i < kRun; ++i) text += ideographic_space;
             return text + "x" + std::string(kRun, '"');
         }(),
         "x" + std::string(kRun, '"')},
        {"blanks before a quoted cell", std::string(kRun, ' ') + "\"a,b\"", "a,b"},
        {"ideographic space before a quoted cell", ideographic_space + "\"a\"", "a"},
    };
    sftp::CsvOpts no_header;
    // Without a header the single row becomes the record itself, under the name col1.
    no_header.header = false;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto decoded = decode_file(c.bytes, csv(no_header));
        ASSERT_TRUE(decoded) << decoded.error().message;
        ASSERT_EQ(decoded->size(), 1u);
        // One member shows that the comma in "a,b" stayed inside its quoted cell. In the cases
        // with a letter before the quotes, the quotes are plain text and all 100,000 remain, with
        // no pair folded into one.
        ASSERT_EQ(decoded->front().size(), 1u);
        EXPECT_EQ(decoded->front().begin()->get<std::string>(), c.value);
    }
}

// Dense files within the size and record limits fit whatever their names:
// 100,000 rows of 40 one-digit flags ("0,1,1,...", 8 MB with its header).
TEST(CsvRecordsSize, DenseFlagsUnderDescriptiveNamesFit) {
    // The shortest length must hold the two digits of the highest index, 39, since the padding
    // below is an unsigned subtraction.
    for (const std::size_t name_length : {3, 16, 24, 40, 62}) {
        SCOPED_TRACE(name_length);
        std::vector<std::string> names;
        std::size_t header_bytes = 0;
        for (int i = 0; i < 40; ++i) {
            const std::string n = std::to_string(i);
            names.push_back(std::string(name_length - n.size(), 'f') + n);
            // The extra byte is the comma after the name, or the line break after the last one.
            header_bytes += name_length + 1;
        }
        const std::vector<CsvRow> rows(100'000, CsvRow{std::vector<std::string>(40, "1")});
        // A row is 40 digits, 39 commas and a line break, so 80 bytes. At a name length of 62 the
        // header adds 40 × 63 = 2,520 bytes to the 8,000,000.
        const std::size_t file_bytes = header_bytes + rows.size() * 80;
        const auto fits = check_csv_records_size(names, rows, file_bytes);
        EXPECT_TRUE(fits) << fits.error().message;
    }
    // The same rows under a header of 400 columns they do not have (a
    // record of 400 members for 80 bytes of the file) do not.
    const std::vector<std::string> wide(400, "f");
    const std::vector<CsvRow> rows(100'000, CsvRow{std::vector<std::string>(40, "1")});
    // That is 400 × 100,000 = 40 million members, ten times the 4 million of the dense rows, for
    // the same bytes.
    EXPECT_FALSE(check_csv_records_size(wide, rows, 8'000'000));
}

// Text that a number could not give back, such as 007 or "1.", stays text. Eighteen digits always
// fit a signed 64-bit integer, while some numbers of nineteen do not, so the length decides. White
// space around a number is ignored, but a cell left as text keeps it, as "  " shows.
TEST(TypedCell, OnlyPlainNumbersAndBooleansChange) {
    const std::vector<std::pair<std::string, json>> cases = {
        {"0", 0},
        {"00", "00"},
        {"007", "007"},
        {"0.50", 0.5},
        {"-3", -3},
        {" 42 ", 42},
        {"1.", "1."},
        {"-", "-"},
        {"-05", "-05"},
        {"1-2", "1-2"},
        {"1e5", "1e5"},
        {"+5", "+5"},
        {"1,5", "1,5"},
        {"true", true},
        {"false", false},
        {"True", "True"},
        {"", ""},
        {"  ", "  "},
        {"123456789012345678", 123456789012345678},
        {"1234567890123456789", "1234567890123456789"},
    };
    for (const auto& [cell, expected] : cases) {
        SCOPED_TRACE(cell);
        const json got = typed_cell(cell);
        // JSON equality compares integers and floating-point numbers by value, so this does not
        // tell 42 from 42.0.
        EXPECT_EQ(got, expected);
        EXPECT_EQ(got.is_number(), expected.is_number());
    }
}

TEST(CsvField, TrimmingSparesQuotedCells) {
    std::vector<std::string> row;
    std::string field = "  x ";
    bool quoted = false;
    push_csv_field(true, field, quoted, row);
    field = "  y ";
    // The first push reset the flag, so it is set again by hand, as a tokenizer would on meeting
    // an opening quote.
    quoted = true;
    push_csv_field(true, field, quoted, row);
    EXPECT_EQ(row, (std::vector<std::string>{"x", "  y "}));
    // Both are reused for the next cell: leftover text would be joined to it, and a leftover flag
    // would spare it from trimming.
    EXPECT_TRUE(field.empty());
    EXPECT_FALSE(quoted);
}

}  // namespace
}  // namespace kelm::pipeline::sftp_source
