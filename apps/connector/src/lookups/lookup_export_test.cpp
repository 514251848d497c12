/*
 * Follows a table from the store to CSV text and back, starting with the quoting of a single line.
 * The fixture holds a store in memory, which the tests fill and then render, either directly or
 * through a page reader of their own that records or disturbs the reading. The last two tests feed
 * the text to a replacing import and compare the entries before and after. A database file is used
 * only where a second connection has to break the store.
 */
#include "lookups/lookup_export.hpp"

#include <functional>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "db/db_test_support.hpp"
#include "lookups/lookup_store.hpp"
#include "lookups/lookups_test_support.hpp"

namespace kelm::lookups {
namespace {

using nlohmann::json;
using release::LookupKind;
using release::LookupRow;
using Columns = std::vector<std::string>;

// A quote inside a cell is doubled and the cell wrapped, so say "hi" gains four quotes in all.
// Spaces matter only at the ends of a cell. No cells and one empty cell give the same empty line.
TEST(LookupCsvLine, QuotesOnlyWhatTheReaderNeedsQuoted) {
    const struct {
        std::vector<std::string> cells;
        std::string line;
    } cases[] = {
        {{}, ""},
        {{""}, ""},
        {{"a", "", "b"}, "a,,b"},
        {{"North, East"}, "\"North, East\""},
        {{"say \"hi\""}, "\"say \"\"hi\"\"\""},
        {{"two\nlines", "cr\r"}, "\"two\nlines\",\"cr\r\""},
        {{" lead", "trail ", "in side"}, "\" lead\",\"trail \",in side"},
        // No formula guard: an export must import back unchanged.
        {{"=SUM(A1)", "+1", "-2", "@x"}, "=SUM(A1),+1,-2,@x"},
        {{"tab\there", "caf\xC3\xA9"}, "tab\there,caf\xC3\xA9"},
    };
    for (const auto& c : cases) EXPECT_EQ(csv_line(c.cells), c.line);
}

// Each test gets a new fixture and so an empty memory store of its own; table names need to differ
// only within one test.
class LookupExport : public ::testing::Test {
protected:
    testing::ScratchFolder folder;
    std::shared_ptr<LookupStore> store = LookupStore::open_memory();

    // A failed assertion leaves only this helper, not the test that called it.
    void table(const std::string& name, Columns columns) {
        ASSERT_TRUE(store->upsert_table(name, LookupKind::codelist, "", "", std::move(columns)));
    }
};

TEST_F(LookupExport, WritesTheTablesColumnsWithValuesAsText) {
    table("outlets", {"name", "park"});
    // Written out of key order to show that the export sorts. A2 has no `park` and A3 holds null
    // there, and both give an empty cell. Numbers and booleans are written as their JSON text.
    ASSERT_TRUE(store->upsert_entries("outlets", {{"A2", {{"name", "x"}}},
                                                  {"A1", {{"name", "North, East"}, {"park", "P1"}}},
                                                  {"A3", {{"name", 5}, {"park", nullptr}, {"other", "hidden"}}},
                                                  {"A4", {{"name", true}, {"park", 12.5}}}}));
    // The upsert added `other` to the list: narrow it again.
    ASSERT_TRUE(store->upsert_table("outlets", LookupKind::codelist, "", "", Columns{"name", "park"}));
    EXPECT_EQ(render_lookup_csv(*store, "outlets").value(),
              "key,name,park\n"
              "A1,\"North, East\",P1\n"
              "A2,x,\n"
              "A3,5,\n"
              "A4,true,12.5\n");

    // With neither columns nor entries the header still stands, holding just the key column.
    table("empty", {});
    EXPECT_EQ(render_lookup_csv(*store, "empty").value(), "key\n");
}

TEST_F(LookupExport, ReadsPagesOfAThousandUntilOneIsEmpty) {
    table("big", {"n"});
    std::vector<LookupRow> rows;
    // Padding to five digits makes key order the same as number order, which the expected page
    // starts rely on.
    for (int i = 0; i < 2500; ++i) rows.push_back({fmt::format("k{:05}", i), {{"n", i}}});
    ASSERT_TRUE(store->upsert_entries("big", rows));
    std::vector<std::pair<std::optional<std::string>, std::size_t>> pages;
    // Passes each read on to the store and notes where it began and how many entries it gave.
    auto text = render_lookup_csv(*store, "big", [&](const std::optional<std::string>& after) {
        auto page = store->entries_after("big", after, 1000);
        if (page) pages.emplace_back(after, page->size());
        return page;
    });
    ASSERT_TRUE(text.has_value());
    // 2500 entries make pages of 1000, 1000 and 500. The short page does not end the reading; it
    // takes a fourth, empty one.
    const std::vector<std::pair<std::optional<std::string>, std::size_t>> expected{
        {std::nullopt, 1000}, {"k00999", 1000}, {"k01999", 500}, {"k02499", 0}};
    EXPECT_EQ(pages, expected);
    EXPECT_TRUE(text->starts_with("key,n\nk00000,0\nk00001,1\n"));
    EXPECT_TRUE(text->ends_with("k02499,2499\n"));
    // One line end for the header and one for each of the 2500 entries.
    EXPECT_EQ(std::count(text->begin(), text->end(), '\n'), 2501);
}

// Entries removed or added between pages move no other entry out of the
// file or into it twice: an export read back by a replacing import keeps
// every entry that stayed.
TEST_F(LookupExport, ChangesBetweenPagesNeitherDropNorRepeatAnEntryThatStays) {
    struct Case {
        std::string what;
        std::function<void()> change;
    };
    const std::vector<Case> cases = {
        {"the first keys removed",
         [&] {
             // These keys were on the first page. A read by offset would go on at position 1000 of
             // the 2490 left, which is k01010, and lose k01000 to k01009.
             std::vector<std::string> keys;
             for (int i = 0; i < 10; ++i) keys.push_back(fmt::format("k{:05}", i));
             ASSERT_TRUE(store->delete_entries("big", keys));
         }},
        {"keys added before every other",
         [&] {
             // These sort before every k. By offset, position 1000 would now be k00990, and ten
             // keys would be written twice.
             std::vector<LookupRow> first;
             for (int i = 0; i < 10; ++i) first.push_back({fmt::format("a{:05}", i), {{"n", i}}});
             ASSERT_TRUE(store->upsert_entries("big", first));
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        (void)store->delete_table("big");
        // Each case starts from the same 2500 entries. In the first round there is no table to
        // delete yet, so the result above is ignored.
        table("big", {"n"});
        std::vector<LookupRow> rows;
        for (int i = 0; i < 2500; ++i) rows.push_back({fmt::format("k{:05}", i), {{"n", i}}});
        ASSERT_TRUE(store->upsert_entries("big", rows));
        bool changed = false;
        auto text = render_lookup_csv(*store, "big", [&](const std::optional<std::string>& after) {
            // The page is taken before the change runs, so the change falls exactly between the
            // first page and the second, and happens once.
            auto page = store->entries_after("big", after, 1000);
            if (!changed) {
                changed = true;
                c.change();
            }
            return page;
        });
        ASSERT_TRUE(text.has_value());
        // A set would hide a repeated key; the multiset counts it. Splitting at line ends and at
        // the first comma works because no key or value here needs quotes.
        std::multiset<std::string> keys;
        std::istringstream lines(*text);
        std::string line;
        std::getline(lines, line);  // the header
        while (std::getline(lines, line)) keys.insert(line.substr(0, line.find(',')));
        // Starts at 10, since the first case removes k00000 to k00009 and they are not among the
        // entries that stay.
        for (int i = 10; i < 2500; ++i) EXPECT_EQ(keys.count(fmt::format("k{:05}", i)), 1U) << i;
    }
}

TEST_F(LookupExport, TellsAMissingTableFromAFailedRead) {
    auto missing = render_lookup_csv(*store, "nope");
    ASSERT_FALSE(missing.has_value());
    EXPECT_TRUE(missing.error().table_missing);
    EXPECT_EQ(missing.error().message, "lookup table 'nope' does not exist");

    // `parks` is there from the opening, so its table info is found and the failure comes from
    // reading the entries.
    auto on_file = LookupStore::open(folder.file("lookups.db")).value();
    db::testing::SideDb side(folder.file("lookups.db"));
    side.exec("DROP TABLE lookup_entries");
    auto failed = render_lookup_csv(*on_file, "parks");
    ASSERT_FALSE(failed.has_value());
    EXPECT_FALSE(failed.error().table_missing);
    EXPECT_NE(failed.error().message.find("lookup_entries"), std::string::npos) << failed.error().message;
}

// Random text of the characters a CSV writer must take care of.
std::string random_value(std::mt19937& rng) {
    // The characters of several bytes are whole pieces, so any mix of them is still valid UTF-8.
    // CR, LF and the pair come separately, as an import could confuse them.
    static const std::vector<std::string> pieces{"a", "Z",    "9", ",",  "\"",       "\r",           "\n",
                                                 " ", "\r\n", ";", "\t", "\xC3\xA9", "\xE2\x82\xAC", "\xF0\x9F\x99\x82",
                                                 "=", "x y"};
    // Zero pieces gives the empty string, which must come back as such and not as a missing value.
    std::uniform_int_distribution<std::size_t> length(0, 12);
    std::uniform_int_distribution<std::size_t> pick(0, pieces.size() - 1);
    std::string out;
    for (std::size_t n = length(rng); n > 0; --n) out += pieces[pick(rng)];
    return out;
}

TEST_F(LookupExport, AnExportImportsBackUnchanged) {
    // A fixed seed, so that a failing round can be run again with the same data.
    std::mt19937 rng(20261219);
    for (int round = 0; round < 40; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        const std::string name = "t" + std::to_string(round);
        // Zero is in range here and for the row count below, so tables without columns or without
        // entries can come up too.
        const std::size_t width = std::uniform_int_distribution<std::size_t>(0, 4)(rng);
        Columns columns;
        for (std::size_t c = 0; c < width; ++c) columns.push_back("c" + std::to_string(c));
        table(name, columns);
        std::vector<LookupRow> rows;
        const int count = std::uniform_int_distribution<int>(0, 30)(rng);
        for (int i = 0; i < count; ++i) {
            LookupRow row{"k" + std::to_string(i), {}};
            // Strings only: the file holds values as text, so a number would not come back as a
            // number.
            for (const auto& column : columns) row.values[column] = random_value(rng);
            rows.push_back(std::move(row));
        }
        ASSERT_TRUE(store->upsert_entries(name, rows));
        const auto before = store->query_entries(name, std::nullopt, 1000, 0).value();

        const std::string text = render_lookup_csv(*store, name).value();
        // Replace clears the table first, so what is read afterwards comes from the text alone and
        // not from entries left in place.
        auto report = store->import_csv(name, text, LookupImportMode::replace, false);
        ASSERT_TRUE(report.has_value()) << report.error().message;
        // Findings in the file come back as a report with `ok` false, not as an error, so both
        // levels are checked.
        ASSERT_TRUE(report->ok) << core::write_json_text(*report) << "\n" << text;
        // Counts stored keys that the file lacks; zero means that the export left none out.
        EXPECT_EQ(report->deleted, 0U);
        const auto after = store->query_entries(name, std::nullopt, 1000, 0).value();
        ASSERT_EQ(after.entries.size(), before.entries.size());
        for (std::size_t i = 0; i < after.entries.size(); ++i) {
            EXPECT_EQ(after.entries[i].key, before.entries[i].key);
            EXPECT_EQ(after.entries[i].values, before.entries[i].values) << text;
        }
    }
}

// The import takes its separator from the header line; semicolons in column
// names must not make it ';'.
TEST_F(LookupExport, AnExportWithSemicolonsInItsColumnNamesImportsBack) {
    // In each case semicolons outnumber commas: key,a;b;c has two against one, and the other two
    // headers have three against two. Unquoted, they would win the count.
    const std::vector<Columns> cases{{"a;b;c"}, {"x;y", "p;q;r"}, {"n", "m;;;"}};
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const Columns& columns = cases[i];
        SCOPED_TRACE(columns.front());
        const std::string name = "s" + std::to_string(i);
        table(name, columns);
        LookupRow row{"k0", {}};
        // The values hold semicolons as well, but entry lines leave them unquoted: v;a;b;c must
        // still read as one cell once the header has settled on the comma.
        for (const auto& column : columns) row.values[column] = "v;" + column;
        ASSERT_TRUE(store->upsert_entries(name, std::vector<LookupRow>{row}));

        const std::string text = render_lookup_csv(*store, name).value();
        auto report = store->import_csv(name, text, LookupImportMode::replace, false);
        ASSERT_TRUE(report.has_value()) << report.error().message;
        ASSERT_TRUE(report->ok) << core::write_json_text(*report) << "\n" << text;
        EXPECT_EQ(report->deleted, 0U);
        const auto after = store->query_entries(name, std::nullopt, 1000, 0).value();
        ASSERT_EQ(after.entries.size(), 1U);
        EXPECT_EQ(after.entries[0].values, row.values) << text;
    }
}

}  // namespace
}  // namespace kelm::lookups
