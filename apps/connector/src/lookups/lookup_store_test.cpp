/*
 * Drives the lookup store through its public calls, on scratch files and on in-memory databases,
 * and checks table definitions, seeding, time text and the process-wide slot. Where the stored
 * form matters, a second connection to the same file reads or alters rows behind the store's back.
 * Tests that compare times give the store a clock whose value they control. Refused writes are
 * checked twice, by the exact message and by reading back that nothing changed.
 */
#include "lookups/lookup_store.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "db/db_test_support.hpp"
#include "lookups/lookup_store_slot.hpp"
#include "lookups/lookups_test_support.hpp"

namespace kelm::lookups {
namespace {

using release::LookupKind;
using Columns = std::vector<std::string>;

std::vector<std::string> names_of(const std::vector<LookupTableInfo>& tables) {
    std::vector<std::string> out;
    for (const auto& t : tables) out.push_back(t.name);
    return out;
}

// The clock starts at 1714552200000 ms, which is the 2024-05-01T08:30:00Z expected in each row, so
// seeding must take its time from the given clock.
TEST(LookupStoreTables, ANewFileHoldsTheSixSeedTables) {
    testing::ScratchFolder folder;
    testing::TestClock clock;
    auto store = LookupStore::open(folder.file("lookups.db"), clock.clock());
    ASSERT_TRUE(store.has_value()) << store.error().chain();
    auto tables = (*store)->list_tables();
    ASSERT_TRUE(tables.has_value()) << tables.error().message;
    const std::vector<LookupTableInfo> expected = {
        {"cost_centres", LookupKind::codelist, "Cost centres: code -> name and department.", "QRV",
         {"name", "department"}, "2024-05-01T08:30:00Z", 0},
        {"outlets", LookupKind::codelist, "Outlets and counters: outlet code -> name, park and cost centre.", "QRV",
         {"name", "park", "cost_centre"}, "2024-05-01T08:30:00Z", 0},
        {"parks", LookupKind::codelist, "Parks: park code -> name and legal entity.", "QRV", {"name", "entity"},
         "2024-05-01T08:30:00Z", 0},
        {"xref_guest", LookupKind::xref, "Guest ids across systems: `{system}:{id}` -> canonical guest id.", "QRV",
         {"canonical_id"}, "2024-05-01T08:30:00Z", 0},
        {"xref_item", LookupKind::xref, "Item ids across systems: `{system}:{id}` -> canonical item code.", "QRV",
         {"canonical_id"}, "2024-05-01T08:30:00Z", 0},
        {"xref_vendor", LookupKind::xref, "Vendor ids across systems: `{system}:{id}` -> canonical vendor id.", "QRV",
         {"canonical_id"}, "2024-05-01T08:30:00Z", 0},
    };
    // Compares whole rows in order, so a change to a seed's text, owner, columns or position in
    // the name order fails here.
    EXPECT_EQ(*tables, expected);

    // Reads the file over its own connection: the column list is stored as JSON text in the given
    // order, and `user_version` 1 marks a finished seeding.
    db::testing::SideDb side(folder.file("lookups.db"));
    EXPECT_EQ(side.column("SELECT columns FROM lookup_tables WHERE name = 'outlets'"),
              Columns{R"(["name","park","cost_centre"])"});
    EXPECT_EQ(side.number("PRAGMA user_version"), 1);
    EXPECT_EQ(side.column("PRAGMA journal_mode"), Columns{"wal"});
}

TEST(LookupStoreTables, SeedsAreWrittenOnceAndNotRestored) {
    testing::ScratchFolder folder;
    const std::string path = folder.file("lookups.db");
    {
        auto store = LookupStore::open(path).value();
        // An `expected` equals a plain value only when it holds one, so a database error fails
        // this line just as `false` would.
        ASSERT_EQ(store->delete_table("outlets"), true);
        ASSERT_TRUE(store->upsert_table("parks", LookupKind::codelist, "mine", "ops", Columns{"n"}));
    }
    // The first store went out of scope with the block above, so this is a fresh open of a file
    // already marked as seeded. The deleted `outlets` must stay away and the edited `parks` must
    // keep its new owner.
    auto again = LookupStore::open(path).value();
    auto tables = again->list_tables().value();
    EXPECT_EQ(names_of(tables), (Columns{"cost_centres", "parks", "xref_guest", "xref_item", "xref_vendor"}));
    EXPECT_EQ(again->table_info("parks").value()->owner, "ops");
}

TEST(LookupStoreTables, AFailedSeedingSeedsAgainAndKeepsWhatIsThere) {
    testing::ScratchFolder folder;
    const std::string path = folder.file("lookups.db");
    {
        // A file left by a seeding that stopped after its first table, with
        // that table changed since.
        auto store = LookupStore::open(path).value();
        ASSERT_TRUE(store->upsert_table("outlets", LookupKind::codelist, "changed", "", std::nullopt));
        ASSERT_TRUE(store->delete_table("parks"));
    }
    // Puts back the mark of an unfinished seeding. The temporary connection closes at the end of
    // the statement, before the store opens the file again.
    db::testing::SideDb(path).exec("PRAGMA user_version = 0");
    auto store = LookupStore::open(path).value();
    // Seeding again brings back the deleted `parks`, which makes six, but must pass over the name
    // that exists: `outlets` keeps its changed description.
    EXPECT_EQ(names_of(store->list_tables().value()).size(), 6U);
    EXPECT_EQ(store->table_info("outlets").value()->description, "changed");
}

TEST(LookupStoreTables, AMemoryStoreHasTheSchemaAndNoTables) {
    auto store = LookupStore::open_memory();
    EXPECT_TRUE(store->list_tables().value().empty());
    ASSERT_TRUE(store->upsert_table("t", LookupKind::xref, "", "", Columns{"a"}));
    EXPECT_EQ(names_of(store->list_tables().value()), Columns{"t"});
    // Each is private.
    EXPECT_TRUE(LookupStore::open_memory()->list_tables().value().empty());
}

TEST(LookupStoreTables, OpeningAFileThatCannotBeOpenedSaysWhich) {
    testing::ScratchFolder folder;
    // SQLite creates a missing file but not missing folders, so this path cannot be opened.
    const std::string path = folder.file("missing/dir/lookups.db");
    auto store = LookupStore::open(path);
    ASSERT_FALSE(store.has_value());
    EXPECT_EQ(store.error().message, "open " + path);
    EXPECT_FALSE(store.error().causes.empty());
}

// Table-driven checks on both sides of each limit: names of 63 and 64 characters, descriptions of
// 1000 and 1001, owners of 200 and 201, and lists of 64 and 65 columns. An empty `refusal` means
// that the definition must be accepted.
TEST(LookupStoreTables, DefinitionChecksComeBeforeTheDatabase) {
    const std::string name_63(63, 'a');
    const std::string name_64(64, 'a');
    const auto name_message = [](const std::string& n) {
        return "table name '" + n + "' must match [a-z0-9][a-z0-9_-]{0,62}";
    };
    Columns sixty_four;
    for (int i = 0; i < 64; ++i) sixty_four.push_back("c" + std::to_string(i));
    Columns sixty_five = sixty_four;
    sixty_five.push_back("c64");
    std::string two_byte_400;
    for (int i = 0; i < 400; ++i) two_byte_400 += "\xC3\xA9";
    const std::string too_long = "`description` (1000) or `owner` (200) is too long";

    const struct {
        std::string name;
        std::string description;
        std::string owner;
        std::optional<Columns> columns;
        std::string refusal;  // empty: accepted
    } cases[] = {
        {"a", "", "", std::nullopt, ""},
        {"7", "", "", std::nullopt, ""},
        {"a-b_c", "", "", std::nullopt, ""},
        {name_63, "", "", std::nullopt, ""},
        {name_64, "", "", std::nullopt, name_message(name_64)},
        {"", "", "", std::nullopt, name_message("")},
        {"Parks", "", "", std::nullopt, name_message("Parks")},
        {"_a", "", "", std::nullopt, name_message("_a")},
        {"-a", "", "", std::nullopt, name_message("-a")},
        {"a.b", "", "", std::nullopt, name_message("a.b")},
        {"a b", "", "", std::nullopt, name_message("a b")},
        {"caf\xC3\xA9", "", "", std::nullopt, name_message("caf\xC3\xA9")},
        {"d", std::string(1000, 'x'), std::string(200, 'y'), std::nullopt, ""},
        {"d", std::string(1001, 'x'), "", std::nullopt, too_long},
        {"d", "", std::string(201, 'y'), std::nullopt, too_long},
        {"d", two_byte_400, "", std::nullopt, ""},
        {"c", "", "", sixty_four, ""},
        {"c", "", "", sixty_five, "a table has at most 64 columns"},
        {"c", "", "", Columns{"a", "b", "a"}, "duplicate column 'a'"},
        {"c", "", "", Columns{}, ""},
        {"c", "", "", Columns{" a"},
         "column name ' a' must be 1-64 characters without surrounding spaces or control characters"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name + " / " + std::to_string(c.description.size()) + " / " +
                     std::to_string(c.columns ? c.columns->size() : 0));
        // Each case gets its own store, so the empty table list after a refusal can only mean that
        // this call wrote nothing.
        auto store = LookupStore::open_memory();
        auto got = store->upsert_table(c.name, LookupKind::codelist, c.description, c.owner, c.columns);
        if (c.refusal.empty()) {
            ASSERT_TRUE(got.has_value()) << got.error().message;
            EXPECT_EQ(got->name, c.name);
            // A new table created without a column list has an empty one, the same as when an
            // empty list is given.
            EXPECT_EQ(got->columns, c.columns.value_or(Columns{}));
        } else {
            ASSERT_FALSE(got.has_value());
            EXPECT_EQ(got.error().message, c.refusal);
            EXPECT_TRUE(store->list_tables().value().empty());
        }
    }
}

TEST(LookupStoreTables, UpdatesKeepTheKindAndReplaceColumnsOnlyWhenGiven) {
    testing::TestClock clock;
    auto store = LookupStore::open_memory(clock.clock());
    ASSERT_TRUE(store->upsert_table("parks", LookupKind::codelist, "d", "o", Columns{"name", "entity"}));
    ASSERT_TRUE(store->upsert_entries("parks", {{"P1", {{"name", "North"}}}}));

    // Everything but the name differs in this call, so reading the table back shows that a refused
    // kind change also leaves description, owner and columns alone.
    auto refused = store->upsert_table("parks", LookupKind::xref, "other", "x", Columns{});
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().message, "table 'parks' is a codelist table; the kind cannot be changed");
    auto kept = store->table_info("parks").value().value();
    EXPECT_EQ(kept.description, "d");
    EXPECT_EQ(kept.columns, (Columns{"name", "entity"}));

    // Moves the store's clock on by 60000 ms, since the store reads the same shared atomic; the
    // update must then show 08:31:00 instead of 08:30:00.
    clock.ms->store(1714552260000);
    // `nullopt` keeps the column list, while the empty description and owner are real values that
    // replace the old ones.
    auto same = store->upsert_table("parks", LookupKind::codelist, "", "", std::nullopt).value();
    EXPECT_EQ(same.columns, (Columns{"name", "entity"}));
    EXPECT_EQ(same.description, "");
    EXPECT_EQ(same.owner, "");
    EXPECT_EQ(same.updated_at, "2024-05-01T08:31:00Z");
    EXPECT_EQ(same.entries, 1U);

    // An empty list differs from `nullopt`: it clears the columns. The entry written earlier still
    // counts, although its value's column is no longer listed.
    auto cleared = store->upsert_table("parks", LookupKind::codelist, "", "", Columns{}).value();
    EXPECT_TRUE(cleared.columns.empty());
    EXPECT_EQ(cleared.entries, 1U);
    auto reordered = store->upsert_table("parks", LookupKind::codelist, "", "", Columns{"entity", "name"}).value();
    EXPECT_EQ(reordered.columns, (Columns{"entity", "name"}));
}

TEST(LookupStoreTables, DeletingATableTakesItsEntries) {
    testing::ScratchFolder folder;
    auto store = LookupStore::open(folder.file("lookups.db")).value();
    // Entries with no values at all are accepted; only their keys matter to this test.
    ASSERT_TRUE(store->upsert_entries("parks", {{"P1", {}}, {"P2", {}}}));
    EXPECT_EQ(store->delete_table("nope"), false);
    EXPECT_EQ(store->delete_table("parks"), true);
    EXPECT_EQ(store->delete_table("parks"), false);
    db::testing::SideDb side(folder.file("lookups.db"));
    // The seeded tables have no entries of their own, so a count of 0 over the whole entries table
    // proves that P1 and P2 went with `parks`.
    EXPECT_EQ(side.number("SELECT COUNT(*) FROM lookup_entries"), 0);
    EXPECT_FALSE(store->table_info("parks").value().has_value());
}

TEST(LookupStoreTables, StoredValuesOutOfShapeReadLeniently) {
    testing::ScratchFolder folder;
    const std::string path = folder.file("lookups.db");
    auto store = LookupStore::open(path).value();
    db::testing::SideDb side(path);
    // Writes rows past the store's own checks. `XREF` in capitals is not recognised and reads as a
    // code list, and `[1]`, whose item is no string, reads as no columns. The largest 64-bit time
    // falls back to the epoch text, while -1000 ms is a valid second before 1970.
    side.exec("INSERT INTO lookup_tables (name, kind, columns, updated_ms) VALUES "
              "('odd', 'XREF', '[1]', 9223372036854775807), ('old', 'xref', 'x', -1000)");
    const auto odd = store->table_info("odd").value().value();
    EXPECT_EQ(odd.kind, LookupKind::codelist);
    EXPECT_TRUE(odd.columns.empty());
    EXPECT_EQ(odd.updated_at, "1970-01-01T00:00:00Z");
    const auto old = store->table_info("old").value().value();
    EXPECT_EQ(old.kind, LookupKind::xref);
    EXPECT_EQ(old.updated_at, "1969-12-31T23:59:59Z");
}

// Pairs each end of the range with its neighbour outside it: 253402300799999 is the last
// millisecond of year 9999, and one more gives the epoch text. The 999 ms in the second case are
// dropped, not rounded up, and the smallest 64-bit value must not upset the calculation.
TEST(LookupStoreTimes, WholeSecondsWithinTheYearsTextCanHold) {
    const struct {
        std::int64_t ms;
        std::string text;
    } cases[] = {
        {0, "1970-01-01T00:00:00Z"},
        {1714552200999, "2024-05-01T08:30:00Z"},
        {-62167219200000, "0000-01-01T00:00:00Z"},
        {-62167219200001, "1970-01-01T00:00:00Z"},
        {253402300799999, "9999-12-31T23:59:59Z"},
        {253402300800000, "1970-01-01T00:00:00Z"},
        {std::numeric_limits<std::int64_t>::min(), "1970-01-01T00:00:00Z"},
    };
    for (const auto& c : cases) EXPECT_EQ(lookup_time_text(c.ms), c.text) << c.ms;
}

// Works on the real process-wide slot, so it holds only while nothing earlier in the same process
// has filled that slot.
TEST(LookupStoreSlot, AnEmptySlotGetsAPrivateMemoryStoreThatStays) {
    auto store = lookup_store();
    ASSERT_NE(store, nullptr);
    EXPECT_EQ(store, lookup_store());
    EXPECT_TRUE(store->list_tables().value().empty());
    auto missing = store->resolve("currency", "EUR");
    ASSERT_FALSE(missing.has_value());
    EXPECT_TRUE(missing.error().table_missing);
    EXPECT_EQ(missing.error().table, "currency");
    // Once a reader has been given the fallback, a later `set` is turned down. Otherwise two parts
    // of the process could end up holding different stores.
    EXPECT_FALSE(lookup_store_slot().set(LookupStore::open_memory()));
    EXPECT_EQ(store, lookup_store());
}

}  // namespace
}  // namespace kelm::lookups
