/*
 * Exercises the rules for lookup entries, first through the plain check of one entry, then through
 * a store kept in a database file. The fixture opens that store over a clock the tests set and
 * gives it the table `t`, so its tests start from columns x and y and no entries. They write or
 * delete through the store and read back by page, by resolve or by the table's info. Where the
 * stored text matters or must be broken, a second connection opens the same file. The last test
 * brings its own store, whose clock can throw.
 */
#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "db/db_test_support.hpp"
#include "lookups/lookup_checks.hpp"
#include "lookups/lookup_store.hpp"
#include "lookups/lookups_test_support.hpp"

namespace kelm::lookups {
namespace {

using nlohmann::json;
using release::LookupKind;
using release::LookupRow;
using Columns = std::vector<std::string>;
using Values = std::map<std::string, json>;

// Values whose compact text is exactly `bytes` long: {"v":"xxx..."}.
Values values_of_size(std::size_t bytes) {
    // The frame {"v":""} takes 8 bytes, so 8192 asks for 8184 x's. `bytes` must be at least 8, or
    // the unsigned subtraction wraps.
    return {{"v", json(std::string(bytes - 8, 'x'))}};
}

TEST(LookupEntryCheck, KeysColumnsValuesAndSize) {
    const std::string k256(256, 'k');
    std::string k256_two_byte;
    // Each round adds one character of two bytes: 256 characters in 512 bytes. Its acceptance
    // below shows that the key limit counts characters, not bytes.
    for (int i = 0; i < 256; ++i) k256_two_byte += "\xC3\xA9";
    const std::string k257(257, 'k');
    // Refusals are compared as whole messages. The key of 257 characters is expected back cut to
    // its first 40, while short keys are quoted in full.
    const struct {
        std::string key;
        Values values;
        std::string refusal;  // empty: accepted
    } cases[] = {
        {k256, {}, ""},
        {k256_two_byte, {}, ""},
        {k257, {}, testing::key_refusal(std::string(40, 'k'))},
        {"", {}, testing::key_refusal("")},
        {" A1", {}, testing::key_refusal(" A1")},
        {"A1 ", {}, testing::key_refusal("A1 ")},
        {"A\u00a01"
         "\xC2\xA0",
         {},
         testing::key_refusal("A\u00a01\xC2\xA0")},
        {"A\t1", {}, testing::key_refusal("A\t1")},
        {"A\xC2\x85" "1", {}, testing::key_refusal("A\xC2\x85" "1")},
        {"A\x7F", {}, testing::key_refusal("A\x7F")},
        {"pos:G-77", {{"a", nullptr}, {"b", true}, {"c", 0.5}, {"d", "x"}, {"e", -3}}, ""},
        {"K", {{"a", json::array({1})}}, "key 'K': column 'a' must hold a string, number, boolean or null"},
        {"K", {{"a", 1}, {"b", json::object()}}, "key 'K': column 'b' must hold a string, number, boolean or null"},
        {"K", {{"", 1}}, "column name '' must be 1-64 characters without surrounding spaces or control characters"},
        {"K", {{"a\nb", 1}},
         "column name 'a\nb' must be 1-64 characters without surrounding spaces or control characters"},
        {"K", {{std::string(65, 'c'), 1}},
         "column name '" + std::string(65, 'c') +
             "' must be 1-64 characters without surrounding spaces or control characters"},
        {"K", {{std::string(64, 'c'), 1}}, ""},
        {"K", values_of_size(8192), ""},
        {"K", values_of_size(8193), "key 'K': the values are larger than 8 KiB"},
    };
    for (const auto& c : cases) {
        // Cut short, because some cases hold keys of 257 characters or values of 8 KiB that would
        // swamp the failure output.
        SCOPED_TRACE(c.key.substr(0, 20) + " " + json(c.values).dump().substr(0, 40));
        auto got = check_lookup_entry(c.key, c.values);
        // In the refusal branch an entry that was accepted by mistake compares as "", which
        // differs from the expected text, so error() is not read from a result that has none.
        if (c.refusal.empty())
            EXPECT_TRUE(got.has_value()) << got.error().message;
        else
            EXPECT_EQ(got.has_value() ? "" : got.error().message, c.refusal);
    }
    // Ties the helper to the real serialiser: if the compact form changed, the 8192 and 8193 cases
    // would no longer sit on either side of the limit.
    EXPECT_EQ(values_json_text(values_of_size(8192)).size(), 8192U);
}

// The folder is declared before the store and so destroyed after it: the store is let go before
// its folder.
class LookupEntries : public ::testing::Test {
protected:
    void SetUp() override {
        store = LookupStore::open(folder.file("lookups.db"), clock.clock()).value();
        ASSERT_TRUE(store->upsert_table("t", LookupKind::codelist, "", "", Columns{"x", "y"}));
    }
    // Reads the list afresh from the store. The table must exist, since the inner optional is
    // dereferenced unchecked.
    Columns columns() { return store->table_info("t").value()->columns; }
    std::vector<std::string> keys(const LookupEntriesPage& page) {
        std::vector<std::string> out;
        for (const auto& e : page.entries) out.push_back(e.key);
        return out;
    }

    testing::ScratchFolder folder;
    testing::TestClock clock;
    std::shared_ptr<LookupStore> store;
};

// New names go behind the known ones, row by row, and sorted within a row. So b and a in one row
// join as a, b, but b in K1 and a in K2 join as b, a. Known names keep their places, as y and x do
// in the last case.
TEST_F(LookupEntries, NewColumnsJoinInTheOrderMet) {
    const struct {
        std::vector<LookupRow> rows;
        Columns columns;
    } cases[] = {
        {{{"K", {{"b", 1}, {"a", 2}}}}, {"x", "y", "a", "b"}},
        {{{"K1", {{"b", 1}}}, {"K2", {{"a", 2}}}}, {"x", "y", "b", "a"}},
        {{{"K1", {{"y", 1}}}, {"K2", {{"x", 2}, {"c", 3}}}}, {"x", "y", "c"}},
    };
    for (const auto& c : cases) {
        // Sets the list back to x and y, dropping the columns the previous case added. Entries of
        // earlier cases stay, but only the rows of the current call add columns.
        ASSERT_TRUE(store->upsert_table("t", LookupKind::codelist, "", "", Columns{"x", "y"}));
        auto n = store->upsert_entries("t", c.rows);
        ASSERT_TRUE(n.has_value()) << n.error().message;
        EXPECT_EQ(*n, c.rows.size());
        EXPECT_EQ(columns(), c.columns);
    }
}

// Two of the cases put a good row A before the refused one, so an upsert that kept the rows ahead
// of the failure would show up in the count or in the columns.
TEST_F(LookupEntries, RefusedCallsWriteNothing) {
    Values sixty_five;
    for (int i = 0; i < 65; ++i) sixty_five["n" + std::to_string(100 + i)] = i;
    // One row over the limit, all with the same key: rows are counted, not distinct keys. It is
    // sent to a table that does not exist, which shows that the size of the call is checked before
    // the table.
    const std::vector<LookupRow> big(100001, LookupRow{"K", {}});
    const struct {
        std::string table;
        std::vector<LookupRow> rows;
        std::string refusal;
    } cases[] = {
        {"t", {{"A", {{"a", 1}}}, {"K", sixty_five}}, "a table has at most 64 columns"},
        {"nope", {{"A", {}}}, "lookup table 'nope' does not exist"},
        {"nope", big, "at most 100000 entries per call"},
        {"t", {{"A", {}}, {" B", {}}}, testing::key_refusal(" B")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.refusal);
        auto n = store->upsert_entries(c.table, c.rows);
        ASSERT_FALSE(n.has_value());
        EXPECT_EQ(n.error().message, c.refusal);
        // Looks at `t` even when the call named another table: a refused call must not write there
        // either.
        EXPECT_EQ(store->query_entries("t", std::nullopt, 10, 0).value().total, 0U);
        EXPECT_EQ(columns(), (Columns{"x", "y"}));
    }
}

TEST_F(LookupEntries, AWriteReplacesTheWholeValuesAndTheLaterRowWins) {
    ASSERT_TRUE(store->upsert_entries("t", {{"K", {{"a", 0}, {"b", 2}}}}));
    clock.ms->store(1714552265000);
    // The count is of rows given, so it is 3 although only K and L are stored. K loses `b`,
    // because a write does not merge with the old values, and L ends with "2".
    ASSERT_EQ(store->upsert_entries("t", {{"K", {{"a", 1}}}, {"L", {{"x", "1"}}}, {"L", {{"x", "2"}}}}), 3U);
    const auto page = store->query_entries("t", std::nullopt, 10, 0).value();
    ASSERT_EQ(page.entries.size(), 2U);
    EXPECT_EQ(page.entries[0], (LookupEntryRow{"K", {{"a", 1}}, "2024-05-01T08:31:05Z"}));
    EXPECT_EQ(page.entries[1], (LookupEntryRow{"L", {{"x", "2"}}, "2024-05-01T08:31:05Z"}));
    EXPECT_EQ(store->table_info("t").value()->updated_at, "2024-05-01T08:31:05Z");

    // No rows still marks the table as written.
    clock.ms->store(1714552300000);
    EXPECT_EQ(store->upsert_entries("t", {}), 0U);
    EXPECT_EQ(store->table_info("t").value()->updated_at, "2024-05-01T08:31:40Z");

    // Reads the raw column past the store's own parsing, to show that the text on disk is compact
    // and holds nothing of the old `b`.
    db::testing::SideDb side(folder.file("lookups.db"));
    EXPECT_EQ(side.column("SELECT values_json FROM lookup_entries WHERE key = 'K'"), Columns{R"({"a":1})"});
}

TEST_F(LookupEntries, DeletingCountsWhatWentAndAlwaysMarksTheTable) {
    ASSERT_TRUE(store->upsert_entries("t", {{"A", {}}, {"B", {}}, {"C", {}}}));
    clock.ms->store(1714552320000);
    // A key that is not there counts 0 and is no error, yet the table's time moves on.
    EXPECT_EQ(store->delete_entries("t", {"Z"}), 0U);
    EXPECT_EQ(store->table_info("t").value()->updated_at, "2024-05-01T08:32:00Z");
    // The second "A" finds nothing left to delete and "a" is another key, since case matters: A
    // and C make 2.
    EXPECT_EQ(store->delete_entries("t", {"A", "A", "C", "a"}), 2U);
    EXPECT_EQ(keys(store->query_entries("t", std::nullopt, 10, 0).value()), Columns{"B"});
    EXPECT_EQ(store->delete_entries("nope", {"B"}), 0U);
}

TEST_F(LookupEntries, SearchesPagesAndTheirLimits) {
    std::vector<LookupRow> rows = {
        {"a_1", {{"note", "50% off"}}}, {"ab1", {{"note", "500 units"}}}, {"B\\x", {{"note", "plain"}}},
        {"c", {{"note", "Quote \"q\""}}},
    };
    // Numbers from 10000 keep the keys at five digits, so they sort as they count. With the four
    // rows above, the table holds 1504 entries.
    for (int i = 0; i < 1500; ++i) rows.push_back({"z" + std::to_string(10000 + i), {}});
    ASSERT_TRUE(store->upsert_entries("t", rows));

    // Search text is literal: "50%" must not find "500 units", and "_" finds only a_1. It ignores
    // case and looks in keys and in the JSON text, column names included, hence four hits for
    // "note". A limit of 0 becomes 1 and 5000 becomes 1000. Offsets of 2^63 and more do not fit a
    // signed 64-bit integer; turned negative, they would start at the first row instead of giving
    // an empty page.
    const struct {
        std::optional<std::string> search;
        std::uint64_t limit;
        std::uint64_t offset;
        std::uint64_t total;
        // Only the front of the page is compared with these; `page_size` covers the rest.
        std::vector<std::string> first_keys;
        std::size_t page_size;
    } cases[] = {
        {"50%", 10, 0, 1, {"a_1"}, 1},
        {"_", 10, 0, 1, {"a_1"}, 1},
        // JSON escapes the quotes of "c" with backslashes.
        {"\\", 10, 0, 2, {"B\\x", "c"}, 2},
        {"AB1", 10, 0, 1, {"ab1"}, 1},
        {"\\\"q", 10, 0, 1, {"c"}, 1},
        {"note", 10, 0, 4, {"B\\x", "a_1", "ab1", "c"}, 4},
        {"", 2, 0, 1504, {"B\\x", "a_1"}, 2},
        {std::nullopt, 0, 0, 1504, {"B\\x"}, 1},
        {std::nullopt, 5000, 0, 1504, {"B\\x"}, 1000},
        {std::nullopt, 10, 1504, 1504, {}, 0},
        {std::nullopt, 10, std::numeric_limits<std::uint64_t>::max(), 1504, {}, 0},
        {std::nullopt, 10, std::uint64_t{1} << 63, 1504, {}, 0},
        {"no such text", 10, 0, 0, {}, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.search.value_or("<none>") + " " + std::to_string(c.limit) + " " + std::to_string(c.offset));
        auto page = store->query_entries("t", c.search, c.limit, c.offset);
        ASSERT_TRUE(page.has_value()) << page.error().message;
        EXPECT_EQ(page->total, c.total);
        EXPECT_EQ(page->entries.size(), c.page_size);
        const auto got = keys(*page);
        // The shorter length bounds the slice, so a page with too few entries fails the comparison
        // instead of being read past its end.
        EXPECT_EQ(Columns(got.begin(), got.begin() + static_cast<std::ptrdiff_t>(
                                                      std::min(got.size(), c.first_keys.size()))),
                  c.first_keys);
    }
    // For a query a missing table is an empty result, unlike for resolve.
    EXPECT_EQ(store->query_entries("nope", std::nullopt, 10, 0).value().total, 0U);
}

// Resolve has three outcomes: a value, an empty optional when the table lacks the key, and an
// error with `table_missing` set. Keys match by exact case, so "k" does not find "K".
TEST_F(LookupEntries, ResolveTellsAMissingTableFromAMissingKey) {
    ASSERT_TRUE(store->upsert_entries("t", {{"K", {{"a", 1}, {"b", "x"}}}}));
    auto hit = store->resolve("t", "K");
    ASSERT_TRUE(hit.has_value());
    EXPECT_EQ(*hit, std::optional<json>(json({{"a", 1}, {"b", "x"}})));
    auto none = store->resolve("t", "k");
    ASSERT_TRUE(none.has_value());
    EXPECT_FALSE(none->has_value());
    auto missing = store->resolve("nope", "K");
    ASSERT_FALSE(missing.has_value());
    EXPECT_TRUE(missing.error().table_missing);
    EXPECT_EQ(missing.error().table, "nope");
}

TEST_F(LookupEntries, ACorruptEntryFailsItsResolveButNotItsPage) {
    db::testing::SideDb side(folder.file("lookups.db"));
    // '[1,2]' is valid JSON but not an object, and the other text breaks off. The store would
    // write neither, so they go in through the side connection, with time 0, which reads back as
    // 1970.
    side.exec("INSERT INTO lookup_entries VALUES ('t', 'bad', '[1,2]', 0), ('t', 'cut', '{\"a\":', 0)");
    const auto page = store->query_entries("t", std::nullopt, 10, 0).value();
    ASSERT_EQ(page.entries.size(), 2U);
    EXPECT_TRUE(page.entries[0].values.empty());
    EXPECT_EQ(page.entries[0].updated_at, "1970-01-01T00:00:00Z");
    // Only the start of the message is fixed; the detail after it depends on what was wrong with
    // the text.
    for (const std::string key : {"bad", "cut"}) {
        auto got = store->resolve("t", key);
        ASSERT_FALSE(got.has_value());
        EXPECT_FALSE(got.error().table_missing);
        EXPECT_TRUE(got.error().error.message.starts_with("lookup database: entry '" + key + "' is corrupt: "))
            << got.error().error.message;
    }
}

TEST_F(LookupEntries, ADatabaseFailureIsWordedAsTheStoresFailure) {
    db::testing::SideDb side(folder.file("lookups.db"));
    side.exec("DROP TABLE lookup_entries");
    auto got = store->resolve("t", "K");
    ASSERT_FALSE(got.has_value());
    // The flag speaks of a lookup table missing from the store's list, not of the SQL table
    // dropped here, so it stays false.
    EXPECT_FALSE(got.error().table_missing);
    EXPECT_TRUE(got.error().error.message.starts_with("lookup database: ")) << got.error().error.message;
    EXPECT_NE(got.error().error.message.find("lookup_entries"), std::string::npos) << got.error().error.message;
}

TEST(LookupEntriesAborted, AnExceptionInsideAWriteLeavesNothingAndTheStoreWorking) {
    testing::ScratchFolder folder;
    // Shared with the clock function, which captures the pointer by value: the test can switch the
    // throwing on and off after the store has taken the function.
    auto throwing = std::make_shared<std::atomic<bool>>(false);
    auto store = LookupStore::open(folder.file("lookups.db"), [throwing] {
                     if (throwing->load()) throw std::runtime_error("clock lost");
                     return std::int64_t{1714552200000};
                 }).value();
    // No step here creates `parks`: a newly opened store already has it.
    ASSERT_TRUE(store->upsert_entries("parks", {{"P1", {{"name", "North"}}}, {"P2", {}}}));

    throwing->store(true);
    // The deletions are made before the time is taken: the dropped
    // transaction takes them back.
    EXPECT_THROW((void)store->delete_entries("parks", {"P1", "P2"}), std::runtime_error);
    EXPECT_THROW((void)store->upsert_entries("parks", {{"P3", {}}}), std::runtime_error);
    throwing->store(false);

    auto page = store->query_entries("parks", std::nullopt, 10, 0);
    ASSERT_TRUE(page.has_value()) << page.error().message;
    EXPECT_EQ(page->total, 2U);
    // A lock or transaction left open by the exceptions would stop this write. The total of 3 is
    // P1, P2 and P4; P3 left no trace.
    auto next = store->upsert_entries("parks", {{"P4", {}}});
    ASSERT_TRUE(next.has_value()) << next.error().message;
    EXPECT_EQ(store->query_entries("parks", std::nullopt, 10, 0).value().total, 3U);
    EXPECT_TRUE(store->resolve("parks", "P1").has_value());
}

}  // namespace
}  // namespace kelm::lookups
