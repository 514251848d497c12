#include "pipeline/reconcile_store/reconcile_store.hpp"

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "secrets/secrets_test_support.hpp"

namespace kelm::pipeline::reconcile_store {
namespace {

using secrets::testing::TempDir;

// Runs a query and gives one line per row, the columns joined by " | ". A line ends at the first
// null or after six columns, so a null hides whatever follows it in that row.
std::vector<std::string> column_texts(const db::Lock& db, const std::string& sql) {
    auto s = db.prepare(sql).value();
    std::vector<std::string> out;
    for (;;) {
        auto row = s.step();
        EXPECT_TRUE(row) << row.error().chain();
        // A failed step is recorded by EXPECT_TRUE without leaving the function, so the loop has
        // to stop here on an error as well as after the last row.
        if (!row || !*row) break;
        std::string line;
        for (int i = 0; i < 6; ++i) {
            if (s.type(i) == db::ColumnType::null) break;
            if (!line.empty()) line += " | ";
            line += s.text(i);
        }
        out.push_back(line);
    }
    return out;
}

// What the file holds, in the order it was created, each object with its
// full definition: a wrong column, default, key or order shows here.
std::vector<std::string> schema_objects(const db::Lock& db) {
    // The filter drops what SQLite adds by itself: the sqlite_sequence table that AUTOINCREMENT
    // brings and the automatic indexes behind UNIQUE and text primary keys, which have no sql text
    // to compare.
    return column_texts(db,
                        "SELECT type, name, tbl_name, sql FROM sqlite_master WHERE name NOT LIKE 'sqlite_%' "
                        "ORDER BY rowid");
}

// SQLite keeps the text of a CREATE statement as written from the object's name on, so a change of
// spacing in the schema fails the comparison just as a new column does. A schema change must be
// repeated here, in the order of creation.
std::vector<std::string> expected_objects() {
    return {
        "table | ledger_entries | ledger_entries | CREATE TABLE ledger_entries (ledger TEXT NOT NULL, side TEXT NOT "
        "NULL, key TEXT NOT NULL, day TEXT NOT NULL, amount_micro INTEGER, ref TEXT, seen INTEGER NOT NULL DEFAULT 1, "
        "first_ms INTEGER NOT NULL, last_ms INTEGER NOT NULL, PRIMARY KEY (ledger, side, key)) WITHOUT ROWID",
        "index | ledger_day | ledger_entries | CREATE INDEX ledger_day ON ledger_entries (ledger, day, side)",
        "table | reconcile_reports | reconcile_reports | CREATE TABLE reconcile_reports (id INTEGER PRIMARY KEY "
        "AUTOINCREMENT, name TEXT NOT NULL, day TEXT NOT NULL, created_at TEXT NOT NULL, ok INTEGER NOT NULL, "
        "tolerance_micro INTEGER NOT NULL, left_label TEXT NOT NULL, right_label TEXT NOT NULL, left_count INTEGER "
        "NOT NULL, right_count INTEGER NOT NULL, left_total INTEGER NOT NULL, right_total INTEGER NOT NULL, matched "
        "INTEGER NOT NULL, missing_left INTEGER NOT NULL, missing_right INTEGER NOT NULL, amount_mismatch INTEGER NOT "
        "NULL, truncated INTEGER NOT NULL, exceptions_json TEXT NOT NULL)",
        "index | reconcile_reports_name_day | reconcile_reports | CREATE INDEX reconcile_reports_name_day ON "
        "reconcile_reports (name, day)",
        "table | recon_cases | recon_cases | CREATE TABLE recon_cases (id INTEGER PRIMARY KEY AUTOINCREMENT, name "
        "TEXT NOT NULL, day TEXT NOT NULL, kind TEXT NOT NULL, key TEXT NOT NULL, status TEXT NOT NULL DEFAULT "
        "'open', resolution TEXT, assignee TEXT, left_micro INTEGER, right_micro INTEGER, diff_micro INTEGER, "
        "amount_micro INTEGER NOT NULL DEFAULT 0, report_id INTEGER, last_report_id INTEGER, dead_letter_id INTEGER, "
        "trace_id INTEGER, sides_json TEXT NOT NULL DEFAULT '[]', reference TEXT, seen INTEGER NOT NULL DEFAULT 1, "
        "created_ms INTEGER NOT NULL, updated_ms INTEGER NOT NULL, resolved_ms INTEGER, resolved_by TEXT, UNIQUE "
        "(name, day, kind, key))",
        "index | recon_cases_status | recon_cases | CREATE INDEX recon_cases_status ON recon_cases (status, "
        "created_ms)",
        "index | recon_cases_day | recon_cases | CREATE INDEX recon_cases_day ON recon_cases (day)",
        "table | recon_case_comments | recon_case_comments | CREATE TABLE recon_case_comments (id INTEGER PRIMARY KEY "
        "AUTOINCREMENT, case_id INTEGER NOT NULL, at_ms INTEGER NOT NULL, actor TEXT NOT NULL, body TEXT NOT NULL)",
        "index | recon_case_comments_case | recon_case_comments | CREATE INDEX recon_case_comments_case ON "
        "recon_case_comments (case_id)",
        "table | recon_case_events | recon_case_events | CREATE TABLE recon_case_events (id INTEGER PRIMARY KEY "
        "AUTOINCREMENT, case_id INTEGER NOT NULL, at_ms INTEGER NOT NULL, actor TEXT NOT NULL, action TEXT NOT NULL, "
        "detail TEXT NOT NULL DEFAULT '{}')",
        "index | recon_case_events_case | recon_case_events | CREATE INDEX recon_case_events_case ON "
        "recon_case_events (case_id)",
        "table | recon_meta | recon_meta | CREATE TABLE recon_meta (k TEXT PRIMARY KEY, v TEXT NOT NULL)",
    };
}

TEST(ReconcileStore, AFileAndTheInMemoryStoreGetEveryTableInOrder) {
    TempDir dir;
    auto file = ReconcileStore::open(dir.path());
    ASSERT_TRUE(file) << file.error().chain();
    auto memory = ReconcileStore::in_memory();
    ASSERT_TRUE(memory) << memory.error().chain();
    for (auto* store : {file->get(), memory->get()}) {
        // `held` ends with each round, which releases the store before it is locked again below.
        auto held = store->lock().value();
        EXPECT_EQ(schema_objects(held.db()), expected_objects());
        EXPECT_EQ(held.last_retention_ms(), 0);
    }
    EXPECT_TRUE(std::filesystem::exists(dir / "reconcile.db"));
    auto held = (*file)->lock().value();
    EXPECT_EQ(column_texts(held.db(), "PRAGMA journal_mode"), std::vector<std::string>{"wal"});
    auto in_memory = (*memory)->lock().value();
    // Write-ahead logging needs a file; an in-memory database keeps its journal in memory and
    // reports that mode instead.
    EXPECT_EQ(column_texts(in_memory.db(), "PRAGMA journal_mode"), std::vector<std::string>{"memory"});
}

TEST(ReconcileStore, ReopeningKeepsRowsAndTheSchema) {
    TempDir dir;
    {
        // Locals are destroyed in reverse order, so the hold is released before the store goes,
        // and both are gone before the file is opened again.
        auto store = ReconcileStore::open(dir.path()).value();
        auto held = store->lock().value();
        // `seen` is left out, so the 1 read back after reopening comes from the column's default.
        ASSERT_TRUE(held.db().exec(
            "INSERT INTO ledger_entries (ledger, side, key, day, first_ms, last_ms) VALUES ('l', 'a', 'k', "
            "'2026-03-01', 1, 2); INSERT INTO recon_meta (k, v) VALUES ('schema', 'x')"));
        // A value other than 0 is needed here, or the check after reopening could not tell a fresh
        // time from a kept one.
        held.last_retention_ms() = 42;
    }
    auto again = ReconcileStore::open(dir.path());
    ASSERT_TRUE(again) << again.error().chain();
    auto held = (*again)->lock().value();
    EXPECT_EQ(schema_objects(held.db()), expected_objects());
    EXPECT_EQ(column_texts(held.db(), "SELECT ledger, side, key, seen FROM ledger_entries"),
              std::vector<std::string>{"l | a | k | 1"});
    EXPECT_EQ(column_texts(held.db(), "SELECT k, v FROM recon_meta"), std::vector<std::string>{"schema | x"});
    // The retention time lives in memory only: a new store starts at 0.
    EXPECT_EQ(held.last_retention_ms(), 0);
}

TEST(ReconcileStore, FailuresNameTheFileOrCarrySqlitesMessage) {
    TempDir dir;
    // A directory where the file should be cannot be opened as a database.
    std::filesystem::create_directories(dir / "reconcile.db");
    auto opened = ReconcileStore::open(dir.path());
    ASSERT_FALSE(opened);
    // The message names the full path; the underlying reason is in `causes`, whose wording is not
    // pinned.
    EXPECT_EQ(opened.error().message, "failed to open reconcile db " + (dir / "reconcile.db").string());
    EXPECT_FALSE(opened.error().causes.empty());

    // A file that is not a database opens but refuses the schema.
    TempDir garbage;
    // SQLite reads a file's header at first use and not at open, so the refusal comes later and
    // its message lacks the "failed to open" prefix.
    secrets::testing::write_file(garbage / "reconcile.db", std::string(4096, 'x'));
    auto schema = ReconcileStore::open(garbage.path());
    ASSERT_FALSE(schema);
    EXPECT_EQ(schema.error().message, "file is not a database");
}

// The only test that touches the process-wide slot.
TEST(ReconcileStoreSlot, AnEmptySlotGetsTheInMemoryStoreForGood) {
    auto& slot = reconcile_store_slot();
    // The order matters: this first get() finds the slot empty and fills it with the fallback,
    // which is why the set() further down is refused.
    auto first = slot.get();
    ASSERT_TRUE(first) << first.error().chain();
    {
        auto held = (*first)->lock().value();
        EXPECT_EQ(schema_objects(held.db()), expected_objects());
    }
    EXPECT_FALSE(slot.set(ReconcileStore::in_memory().value()));
    // The refused set() leaves the slot alone: it still gives the same pointer as the first call.
    EXPECT_EQ(slot.get().value(), *first);
}

}  // namespace
}  // namespace kelm::pipeline::reconcile_store
