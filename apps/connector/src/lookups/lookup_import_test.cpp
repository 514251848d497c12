/*
 * Drives LookupStore::import_csv with small CSV texts and compares the returned report, then reads
 * the store back to see what was written. The LookupImport fixture builds an in-memory table with
 * two stored entries, and tests that loop over writing cases call SetUp again so that one case
 * does not feed the next. A file with faults still yields a report whose ok is false and must
 * leave the store untouched; a missing table yields an error instead. The tests at the end call
 * the reader and the separator choice directly, without a store.
 */
#include <algorithm>
#include <latch>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "core/heap_peak_test_support.hpp"
#include "lookups/lookup_csv.hpp"
#include "lookups/lookup_store.hpp"
#include "lookups/lookups_test_support.hpp"

namespace kelm::lookups {
namespace {

using nlohmann::json;
using release::LookupKind;
using Columns = std::vector<std::string>;
using Values = std::map<std::string, json>;
using Entries = std::map<std::string, Values>;
using Findings = std::vector<release::ImportLineError>;

constexpr auto merge = LookupImportMode::merge;
constexpr auto replace = LookupImportMode::replace;

// Tail of the message, following "column name '" and the name itself; for a blank header cell the
// two quotes meet, as in "column name '' must be".
const std::string kColumnMessage = "' must be 1-64 characters without surrounding spaces or control characters";
// Follows "line N". The position is part of the text because such a finding carries 0 as its own
// line.
const std::string kQuoteMessage =
    ": a quote inside an unquoted field (quote the whole field and double the inner quotes)";

// A1 holds `note` and the number `n`, neither of which is in the table's column list, so a merge
// that dropped unlisted values or turned numbers into text would show up.
const Entries kStored = {
    {"A1", {{"name", "x"}, {"note", "keep"}, {"n", 5}}},
    {"B2", {{"name", "b"}}},
};

// Table `t` with columns name and park, holding kStored.
class LookupImport : public ::testing::Test {
protected:
    // Gives the test a new store in a known state. It is also called by hand inside loops, where
    // it drops the store that the previous case wrote to.
    void SetUp() override {
        store = LookupStore::open_memory(clock.clock());
        ASSERT_TRUE(store->upsert_table("t", LookupKind::codelist, "", "", Columns{}));
        std::vector<release::LookupRow> rows;
        for (const auto& [key, values] : kStored) rows.push_back({key, values});
        ASSERT_TRUE(store->upsert_entries("t", rows));
        ASSERT_TRUE(store->upsert_table("t", LookupKind::codelist, "", "", Columns{"name", "park"}));
        // This is 2024-05-01T08:40:00Z, ten minutes after the clock's start at 08:30, when the
        // entries above are first written. The gap lets updated_at tell an imported entry from one
        // left alone.
        clock.ms->store(1714552800000);
    }
    // Keeps only keys and values, so comparing with kStored ignores the times. It reads a single
    // page, enough for the few entries compared here.
    Entries entries() {
        Entries out;
        auto page = store->query_entries("t", std::nullopt, 1000, 0).value();
        for (auto& e : page.entries) out[e.key] = e.values;
        return out;
    }
    // The first value() opens the query's result, the second the optional that is empty when no
    // such table exists.
    LookupTableInfo table() { return store->table_info("t").value().value(); }

    testing::TestClock clock;
    std::shared_ptr<LookupStore> store;
};

// The part of a report that a case has to spell out; the loop adds dry_run and mode from the
// case's own inputs. The members are filled by position, so their order matters to each row of the
// case table.
struct Expected {
    bool ok;
    std::uint64_t rows = 0;
    std::uint64_t created = 0;
    std::uint64_t updated = 0;
    std::uint64_t deleted = 0;
    Columns columns;
    Findings errors;
};

// In the first case A1 is already stored and C3 is not, so two rows give one created and one
// updated. A row that names a stored key counts as updated even when the file has no value column,
// as with "key name" over A1. Findings in the file leave the created, updated and deleted counts
// at 0, while rows still counts the rows that passed.
TEST_F(LookupImport, FilesGiveTheirReports) {
    // One character more than a column name may have.
    const std::string name_65(65, 'c');
    // The key and 63 value columns, c0 to c62. Replace ends with those 63, within the limit of 64.
    // Merge adds them to name and park, which makes 65 and is refused.
    std::string wide_header = "key";
    for (int i = 0; i < 63; ++i) wide_header += ",c" + std::to_string(i);
    // The names the report should list for that header: the same 63, without the key column.
    const Columns wide_columns = [] {
        Columns c;
        for (int i = 0; i < 63; ++i) c.push_back("c" + std::to_string(i));
        return c;
    }();
    // This finding depends on the table as well as the file, so it comes after the rows were
    // counted: the refused merge still reports one row and one update.
    const std::string too_many = "a table has at most 64 columns";

    const struct {
        std::string file;
        LookupImportMode mode;
        bool dry_run;
        Expected report;
    } cases[] = {
        // Separator, key column and header names.
        {"Key;Name;Park\nA1;y;p1\nC3;z;p2\n", merge, true, {true, 2, 1, 1, 0, {"Name", "Park"}, {}}},
        {"name,KEY\nv,A1\n", merge, true, {true, 1, 0, 1, 0, {"name"}, {}}},
        {"key name\nA1\n", merge, true, {true, 1, 0, 1, 0, {}, {}}},
        {"\nkey;name\nA1;y\n", merge, true, {true, 1, 1, 0, 0, {}, {}}},
        {"\xEF\xBB\xBFname,key\nv,A1\n", merge, true, {true, 1, 0, 1, 0, {"name"}, {}}},
        {" key , name \nA1,y\n", merge, true, {true, 1, 0, 1, 0, {"name"}, {}}},
        // Line ends of every kind, quoting, blank lines.
        {"key,name\r\nA1,y\rC3,z\nD4,w", merge, true, {true, 3, 2, 1, 0, {"name"}, {}}},
        {"key,name\nQ1,\"a,b\"\nQ2,\"a\"\"b\"\nQ3,\"l1\nl2\"\nQ4,\"ab\"cd\n", merge, true,
         {true, 4, 4, 0, 0, {"name"}, {}}},
        {"key,name\n\nA1,y\n\n\nB2,only,extra\n", merge, true,
         {false, 1, 0, 0, 0, {"name"}, {{3, "row has 3 fields, the header has 2"}}}},
        {"key,name\nA1,\"a\nb\"\nB2\n", merge, true,
         {false, 1, 0, 0, 0, {"name"}, {{3, "row has 1 fields, the header has 2"}}}},
        {"key,name,park\nA1,y\n", merge, false,
         {false, 0, 0, 0, 0, {"name", "park"}, {{2, "row has 2 fields, the header has 3"}}}},
        {"key\n\"\"\n", merge, false, {false, 0, 0, 0, 0, {}, {{2, testing::key_refusal("")}}}},
        {"key,name\n,\n", merge, false, {false, 0, 0, 0, 0, {"name"}, {{2, testing::key_refusal("")}}}},
        // Reading stops at the first quote out of place or an open quote.
        {"key,name\nA1,ab\"c\n", merge, false, {false, 0, 0, 0, 0, {}, {{0, "line 2" + kQuoteMessage}}}},
        {"key,name\nA1, \"x\"\n", merge, false, {false, 0, 0, 0, 0, {}, {{0, "line 2" + kQuoteMessage}}}},
        {"key,name\nA1,\"x\ny\"\nB2,\"b\"c\"\n", merge, false,
         {false, 0, 0, 0, 0, {}, {{0, "line 4" + kQuoteMessage}}}},
        {"key,name\nA1,\"x", replace, false,
         {false, 0, 0, 0, 0, {}, {{0, "the file ends inside a quoted field (a quote is not closed)"}}}},
        {"", merge, false, {false, 0, 0, 0, 0, {}, {{1, "the file is empty: expected a header row"}}}},
        {"\xEF\xBB\xBF", merge, false, {false, 0, 0, 0, 0, {}, {{1, "the file is empty: expected a header row"}}}},
        {"\n\r\n\r", merge, false, {false, 0, 0, 0, 0, {}, {{1, "the file is empty: expected a header row"}}}},
        // Header findings in column order, then row findings in record order.
        {"key,name,name, ,na\tme\nA1,a,b,c,d\n,a,b,c,d\n", merge, false,
         {false,
          1,
          0,
          0,
          0,
          {"name"},
          {{1, "duplicate column 'name'"},
           {1, "column name '" + kColumnMessage},
           {1, "column name 'na\tme" + kColumnMessage},
           {3, testing::key_refusal("")}}}},
        {"key," + name_65 + "\nA1,x\n", merge, false,
         {false, 1, 0, 0, 0, {}, {{1, "column name '" + name_65 + kColumnMessage}}}},
        {"key,name\nA1,a\nA1,b\n A1 ,c\na1,d\n", merge, false,
         {false,
          2,
          0,
          0,
          0,
          {"name"},
          {{3, "duplicate key 'A1' (first on row 2)"}, {4, "duplicate key 'A1' (first on row 2)"}}}},
        {"key,name\n   ,a\n", merge, false, {false, 0, 0, 0, 0, {"name"}, {{2, testing::key_refusal("")}}}},
        // Header-only files, and the table's resulting column list.
        {"key,name,zone\n", replace, false, {true, 0, 0, 0, 2, {"name", "zone"}, {}}},
        {"key,name,zone\n", merge, false, {true, 0, 0, 0, 0, {"name", "zone"}, {}}},
        {wide_header + "\nA1" + std::string(63, ',') + "\n", merge, true,
         {false, 1, 0, 1, 0, wide_columns, {{1, too_many}}}},
        {wide_header + "\nA1" + std::string(63, ',') + "\n", merge, false,
         {false, 1, 0, 1, 0, wide_columns, {{1, too_many}}}},
        {wide_header + "\nA1" + std::string(63, ',') + "\n", replace, false,
         {true, 1, 0, 1, 1, wide_columns, {}}},
        {"key,name\nA1,y\nC3,z\n", replace, true, {true, 2, 1, 1, 1, {"name"}, {}}},
        {"key,name\nA1,y\nC3,z\n", replace, false, {true, 2, 1, 1, 1, {"name"}, {}}},
    };
    for (const auto& c : cases) {
        // Dumping the text as JSON escapes its line ends and quotes, so a failing file can be read
        // on one line.
        SCOPED_TRACE(::testing::Message() << json(c.file).dump() << (c.mode == merge ? " merge" : " replace")
                                          << (c.dry_run ? " dry run" : ""));
        // Cases that are not dry runs change the store, and the counts expected next assume
        // exactly A1 and B2.
        SetUp();
        const auto before = table();
        auto got = store->import_csv("t", c.file, c.mode, c.dry_run);
        // Holds for refused files too, because their faults travel inside the report and not as an
        // error.
        ASSERT_TRUE(got.has_value()) << got.error().message;
        const LookupImportReport expected{c.report.ok,      c.dry_run,           c.mode,
                                          c.report.rows,    c.report.created,    c.report.updated,
                                          c.report.deleted, c.report.columns,    c.report.errors};
        // The report's comparison is defaulted, so it covers each of its fields, the findings'
        // order included.
        EXPECT_EQ(*got, expected);
        // A refused file or a dry run may write nothing: neither entries nor the table's own row,
        // with its column list.
        if (!c.report.ok || c.dry_run) {
            EXPECT_EQ(entries(), kStored);
            EXPECT_EQ(table(), before);
        }
    }
}

// The key " A9 " is stored as A9, while its cell keeps both spaces. Text right after a closing
// quote joins the field, so "ab" in quotes followed by cd gives abcd.
TEST_F(LookupImport, CellsAreStoredAsReadAndKeysTrimmed) {
    auto got = store->import_csv("t", "key,name\nQ1,\"a,b\"\nQ2,\"a\"\"b\"\nQ3,\"l1\nl2\"\nQ4,\"ab\"cd\n A9 , x \n",
                                 merge, false);
    ASSERT_TRUE(got.has_value() && got->ok);
    const Entries e = entries();
    EXPECT_EQ(e.at("Q1"), (Values{{"name", "a,b"}}));
    EXPECT_EQ(e.at("Q2"), (Values{{"name", "a\"b"}}));
    EXPECT_EQ(e.at("Q3"), (Values{{"name", "l1\nl2"}}));
    EXPECT_EQ(e.at("Q4"), (Values{{"name", "abcd"}}));
    EXPECT_EQ(e.at("A9"), (Values{{"name", " x "}}));
}

// Both modes get the same file. Merge keeps B2 and A1's other values, and appends zone after the
// table's own columns. Replace drops B2, cuts A1 down to the file's cells and takes the column
// list in the file's order without the key, so zone comes before name.
TEST_F(LookupImport, MergeKeepsWhatTheFileDoesNotCarryAndReplaceDoesNot) {
    const struct {
        LookupImportMode mode;
        Entries after;
        Columns columns;
    } cases[] = {
        {merge,
         {{"A1", {{"n", 5}, {"name", "y"}, {"note", "keep"}}}, {"B2", {{"name", "b"}}}, {"C3", {{"name", "z"}, {"zone", "1"}}}},
         {"name", "park", "zone"}},
        {replace, {{"A1", {{"name", "y"}, {"zone", ""}}}, {"C3", {{"name", "z"}, {"zone", "1"}}}}, {"zone", "name"}},
    };
    for (const auto& c : cases) {
        SetUp();
        auto got = store->import_csv("t", "zone,key,name\n,A1,y\n1,C3,z\n", c.mode, false);
        ASSERT_TRUE(got.has_value()) << got.error().message;
        EXPECT_TRUE(got->ok);
        if (c.mode == merge) {
            // Merge fills only the file's columns; a blank cell is still text.
            auto a1 = c.after;
            // The case table leaves out A1's zone, so the blank cell is added to a copy before
            // comparing.
            a1["A1"]["zone"] = "";
            EXPECT_EQ(entries(), a1);
        } else {
            EXPECT_EQ(entries(), c.after);
        }
        EXPECT_EQ(table().columns, c.columns);
        EXPECT_EQ(table().updated_at, "2024-05-01T08:40:00Z");
        // Entries come back in key order, so the front one is A1, which the file writes in both
        // modes.
        EXPECT_EQ(store->query_entries("t", std::nullopt, 10, 0).value().entries.front().updated_at,
                  "2024-05-01T08:40:00Z");
    }
}

TEST_F(LookupImport, TwoMergesAtOnceKeepTheColumnsEachAdds) {
    // Files long enough that reading them overlaps: each merge must build its
    // column list from the table as it stands when its write begins, not as
    // it stood before the other's write.
    const auto file_adding = [](const std::string& column) {
        // The two files share their keys and differ only in the third column, so the merges meet
        // on the same entries as well as on the column list.
        std::string csv = "key,name," + column + "\n";
        for (int i = 0; i < 5'000; ++i) csv += "K" + std::to_string(i) + ",n," + column + "\n";
        return csv;
    };
    const std::string with_x = file_adding("x");
    const std::string with_y = file_adding("y");
    // Holds each thread until both have arrived, so that neither import is over before the other
    // starts.
    std::latch go(2);
    const auto import = [&](const std::string& csv) {
        go.arrive_and_wait();
        auto got = store->import_csv("t", csv, merge, false);
        // A failed assertion here leaves only this lambda, so the thread still ends and can be
        // joined.
        ASSERT_TRUE(got.has_value()) << got.error().message;
        EXPECT_TRUE(got->ok);
    };
    // std::thread copies its arguments; cref passes the text by reference instead, which is valid
    // because both threads are joined before the strings go.
    std::thread a(import, std::cref(with_x));
    std::thread b(import, std::cref(with_y));
    a.join();
    b.join();
    Columns columns = table().columns;
    // Whichever merge writes last puts its column at the end, so the order of x and y is left to
    // chance. A lost update would leave three columns instead of four.
    std::sort(columns.begin(), columns.end());
    EXPECT_EQ(columns, (Columns{"name", "park", "x", "y"}));
}

// Of A1, B2 and C3 only C3 is in the file, so A1 keeps its time of 08:30 while C3 gets 08:40. This
// relies on SetUp having run just once.
TEST_F(LookupImport, MergeLeavesEntriesTheFileDoesNotHold) {
    ASSERT_TRUE(store->import_csv("t", "key,name\nC3,z\n", merge, false).value().ok);
    const auto page = store->query_entries("t", std::nullopt, 10, 0).value();
    ASSERT_EQ(page.entries.size(), 3U);
    EXPECT_EQ(page.entries[0].updated_at, "2024-05-01T08:30:00Z");
    EXPECT_EQ(page.entries[2].updated_at, "2024-05-01T08:40:00Z");
}

// Each of the 60 rows is one field short. The header is record 1, so the first finding is on 2 and
// the fiftieth on 51; the last ten rows are not reported.
TEST_F(LookupImport, RowCheckingStopsAtFiftyFindings) {
    std::string file = "key,name,park\n";
    for (int i = 0; i < 60; ++i) file += "K" + std::to_string(i) + ",x\n";
    auto got = store->import_csv("t", file, merge, false).value();
    ASSERT_EQ(got.errors.size(), 50U);
    EXPECT_EQ(got.errors.front(), (release::ImportLineError{2, "row has 2 fields, the header has 3"}));
    EXPECT_EQ(got.errors.back(), (release::ImportLineError{51, "row has 2 fields, the header has 3"}));
    EXPECT_FALSE(got.ok);
}

// A header of many bad or repeated cells is reported up to the same cap.
TEST_F(LookupImport, HeaderFindingsStopAtFiftyToo) {
    for (const std::string& header : {"key" + std::string(100000, ','), "key" + [] {
                                          std::string repeated;
                                          for (int i = 0; i < 100000; ++i) repeated += ",a";
                                          return repeated;
                                      }()}) {
        auto got = store->import_csv("t", header + "\nA1\n", merge, true).value();
        EXPECT_FALSE(got.ok);
        ASSERT_EQ(got.errors.size(), 50U);
        for (const auto& e : got.errors) EXPECT_EQ(e.line, 1U) << e.message;
    }
    EXPECT_EQ(entries(), kStored);
}

TEST_F(LookupImport, MoreThanAHundredThousandRowsAreRefusedWhole) {
    std::string file = "key,name\n";
    for (int i = 0; i < 100001; ++i) file += "K" + std::to_string(i) + ",x\n";
    auto got = store->import_csv("t", file, replace, false).value();
    EXPECT_FALSE(got.ok);
    EXPECT_EQ(got.rows, 100001U);
    EXPECT_EQ(got.errors, (Findings{{0, "more than 100000 rows"}}));
    EXPECT_EQ(entries(), kStored);
}

// The row limit's finding counts towards the fifty after which rows are
// no longer checked, so the rows after the fiftieth finding are not counted.
TEST_F(LookupImport, TheRowLimitCountsTowardsTheFiftyFindings) {
    // The leading rows have a blank key, which is a fault under either header. Numbering the
    // others from short_rows keeps their keys distinct, so no duplicate adds a finding.
    const auto file_of = [](const std::string& header, int short_rows, int data_rows) {
        std::string file = header + "\n";
        for (int i = 0; i < short_rows; ++i) file += ",x\n";
        for (int i = short_rows; i < data_rows; ++i) file += "K" + std::to_string(i) + ",x\n";
        return file;
    };
    // In the first case 49 bad rows and the limit make 50, so checking ends before a good row is
    // counted and rows is 0. In the second the blank column, 48 rows and the limit make 50 as
    // well. The third has exactly 100000 rows, which is allowed: 49 findings leave checking on,
    // and 100000 less 49 gives 99951.
    const struct {
        const char* name;
        std::string file;
        std::size_t rows;
        std::size_t findings;
    } cases[] = {
        {"49 bad rows, then good ones past the limit", file_of("key,name", 49, 100001), 0, 50},
        {"a bad column and 48 bad rows past the limit", file_of("key,,name", 48, 100001), 0, 50},
        {"49 bad rows within the limit", file_of("key,name", 49, 100000), 99951, 49},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto got = store->import_csv("t", c.file, merge, true).value();
        EXPECT_FALSE(got.ok);
        EXPECT_EQ(got.rows, c.rows);
        EXPECT_EQ(got.errors.size(), c.findings);
    }
    EXPECT_EQ(entries(), kStored);
}

// A1 is one field short and 100000 full rows follow it, 100001 in all. The limit is passed only at
// the last row, yet its finding has to stand before the one for record 2, so the list is not in
// the order in which a single pass meets the faults.
TEST_F(LookupImport, TheRowLimitComesAfterHeaderFindingsAndBeforeRowFindings) {
    std::string file = "key,,name\n";
    file += "A1,x\n";
    for (int i = 0; i < 100000; ++i) file += "K" + std::to_string(i) + ",,x\n";
    auto got = store->import_csv("t", file, merge, true).value();
    EXPECT_EQ(got.errors, (Findings{{1, "column name '" + kColumnMessage},
                                    {0, "more than 100000 rows"},
                                    {2, "row has 2 fields, the header has 3"}}));
}

// Without a table there is nothing to report on, so the caller gets an error that names the table.
TEST_F(LookupImport, AMissingTableIsAnErrorWithoutAReport) {
    auto got = store->import_csv("nope", "key,name\nA1,x\n", merge, false);
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().message, "lookup table 'nope' does not exist");
}

// An upload is bounded in bytes, not in records or cells: reading must hold
// the rows worth keeping, not every record and cell of the file.
std::string wide_header(int columns) {
    std::string out = "key";
    for (int i = 0; i < columns; ++i) out += ",c" + std::to_string(i);
    return out + "\n";
}

// Each row is a key and one comma per column: for two columns and two rows, "k0,," and "k1,,".
std::string empty_rows(int columns, int rows) {
    std::string out;
    for (int r = 0; r < rows; ++r)
        out += "k" + std::to_string(r) + std::string(static_cast<std::size_t>(columns), ',') + "\n";
    return out;
}

// The texts are made of the smallest records and cells possible, where the cost of holding each
// one separately outweighs the file itself. The expected finding shows that the reader did reach
// the fault.
TEST(LookupCsvMemory, ReadingAFileCostsMemoryNearItsOwnSize) {
    // Two million records of two bytes each, about 4 MB. The bound of eight times that leaves 16
    // bytes a record, too little to keep a std::string for each.
    std::string records = "key\n";
    for (int i = 0; i < 2'000'000; ++i) records += "a\n";
    const struct {
        const char* name;
        std::string text;
        std::string first_finding;
    } cases[] = {
        {"many records of one repeated key", records, "more than 100000 rows"},
        {"one row of many cells", "key\n" + std::string(4'000'000, ','), "row has 4000001 fields, the header has 1"},
        {"a header of many cells", std::string(4'000'000, ',') + "\n", "column name '" + kColumnMessage},
        // Each row holds every column: more than a table may have, none is kept.
        {"500 value columns over rows of empty cells", wide_header(500) + empty_rows(500, 2000),
         "a table has at most 64 columns"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        core::test_support::HeapPeak heap;
        // Skipping returns from the whole test, so a build without the hooks checks none of the
        // cases, their findings included.
        if (!heap.peak()) GTEST_SKIP() << "needs the sanitizer allocator's hooks";
        const CsvFile file = read_lookup_csv(c.text);
        // Empty when reading found no fault, which is expected only of the 500 columns. The column
        // check below must then fail, because error() may be read only from a failed result.
        std::string first = file.findings.empty() ? std::string() : file.findings.front().message;
        // The column count is the table's check, made by the import.
        if (first.empty()) first = check_lookup_columns(file.columns).error().message;
        EXPECT_EQ(first, c.first_finding);
        // The bound grows with the text, so it allows a few copies of the file but not an object
        // for each cell: a row of 4000000 commas gets about 8 bytes a cell.
        EXPECT_LT(*heap.peak(), 8 * c.text.size()) << "for a file of " << c.text.size() << " bytes";
    }
}

// A merge lays the file's cells over what is stored: the entry as it will
// be is checked, not only the file's part of it, so that none grows past
// what an entry may hold.
TEST_F(LookupImport, AMergeNeverGrowsAnEntryPastItsLimit) {
    // With 3000 more the entry holds 8000 characters and a few for its names, under the 8192 of 8
    // KiB. With 4000 more it holds 9000 and is refused, though the file's 4000 would fit by
    // themselves.
    const std::string stored(5000, 'x');
    const struct {
        std::size_t added;
        bool dry_run;
        bool ok;
    } cases[] = {{3000, true, true}, {4000, true, false}, {4000, false, false}, {3000, false, true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.added) + (c.dry_run ? " dry run" : ""));
        ASSERT_TRUE(store->upsert_entries("t", {{"big", {{"name", stored}}}}));
        // Taken after the entry is stored again, so a refused merge or a dry run is compared with
        // what stood just before it.
        const auto before = entries().at("big");
        const auto report =
            store->import_csv("t", "key,park\nbig," + std::string(c.added, 'y') + "\n", merge, c.dry_run).value();
        EXPECT_EQ(report.ok, c.ok);
        if (!c.ok) EXPECT_EQ(report.errors, (Findings{{2, "key 'big': the values are larger than 8 KiB"}}));
        if (!c.ok || c.dry_run) EXPECT_EQ(entries().at("big"), before);
        if (c.ok && !c.dry_run) EXPECT_EQ(entries().at("big").at("park"), std::string(c.added, 'y'));
    }
}

// The most frequent separator outside quotes wins; a tie goes to comma, then tab, then semicolon.
// So "a,b;c;d" has two semicolons against one comma and picks the semicolon, while "a,b,c;d;e" has
// two of each and picks the comma. Later lines have no say, and a first line without separators,
// or an empty text, gives the comma.
TEST(LookupCsvSeparator, TheFirstLineDecidesWithTiesInOrder) {
    const struct {
        std::string text;
        char separator;
    } cases[] = {
        {"a,b;c;d\n", ';'},       {"a,b,c;d;e\n", ','},  {"a,b,c\td\te\n", ','}, {"a\tb\tc;d;e\n", '\t'},
        {"a,b\tc\td\n", '\t'},    {"\"a;b;c\",d\n", ','}, {"abc\n;;;\n", ','},    {"\n;;;\n", ','},
        {"\"a\nb;;\",c,d\n", ','}, {"a;b\r\nc,d,e,f", ';'}, {"", ','},
    };
    for (const auto& c : cases) EXPECT_EQ(csv_separator(c.text), c.separator) << json(c.text).dump();
}

}  // namespace
}  // namespace kelm::lookups
