/*
 * Checks the reconcile store against real SQLite databases: its schema, postings with their
 * retention, reports, tallies, entry lists and day parsing. Plain tests open their own stores,
 * while the fixture gives each of its tests a fresh file store. Data usually goes in through store
 * calls with a caller-chosen clock, so pruning and timestamps are exact. Results come back both
 * through the store's own readers and as raw SQL text, which shows what was written apart from how
 * it is read. Raw access goes through a lock guard, which has to end before the next store call.
 */
#include "flow/reconcile_store/reconcile_store.hpp"

#include <cmath>
#include <filesystem>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/instant.hpp"
#include "core/log_capture_test_support.hpp"
#include "secrets/secrets_test_support.hpp"

namespace kelm::pipeline::reconcile_store {
namespace {

using secrets::testing::TempDir;

// Runs the query and turns each row into one line, its columns joined by " | ". A line ends at the
// first NULL, so ('a', NULL, 'b') gives just "a": a query over a nullable column has to test it in
// its WHERE clause instead. At most six columns are read, and a narrower query ends because the
// type past its last column reads as null.
std::vector<std::string> column_texts(const db::Lock& db, const std::string& sql) {
    auto s = db.prepare(sql).value();
    std::vector<std::string> out;
    for (;;) {
        auto row = s.step();
        // A failed step is recorded as a test failure and ends the loop, so the caller gets the
        // rows read so far.
        EXPECT_TRUE(row) << row.error().chain();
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
    // The name filter leaves out what SQLite creates for itself: the sqlite_sequence table behind
    // AUTOINCREMENT and the automatic indexes behind UNIQUE and TEXT primary keys.
    return column_texts(db,
                        "SELECT type, name, tbl_name, sql FROM sqlite_master WHERE name NOT LIKE 'sqlite_%' "
                        "ORDER BY rowid");
}

// SQLite keeps the text of a CREATE statement nearly as written, so these strings must match the
// schema's spacing and column order too, not just its meaning. A change to the schema has to be
// repeated here.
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

// Opens one store of each kind and expects the same objects in both, so a schema step that ran for
// only one of them would show.
TEST(ReconcileStore, AFileAndTheInMemoryStoreGetEveryTableInOrder) {
    TempDir dir;
    auto file = ReconcileStore::open(dir.path());
    ASSERT_TRUE(file) << file.error().chain();
    auto memory = ReconcileStore::in_memory();
    ASSERT_TRUE(memory) << memory.error().chain();
    for (auto* store : {file->get(), memory->get()}) {
        // The guard ends with each turn of the loop, so both stores are free again when they are
        // locked below.
        auto held = store->lock().value();
        EXPECT_EQ(schema_objects(held.db()), expected_objects());
        EXPECT_TRUE(held.last_retention_ms().empty());
    }
    EXPECT_TRUE(std::filesystem::exists(dir / "reconcile.db"));
    auto held = (*file)->lock().value();
    // The journal mode tells the two kinds apart: the file store runs in write-ahead mode, while a
    // SQLite database held in memory has no file to log to and reports "memory".
    EXPECT_EQ(column_texts(held.db(), "PRAGMA journal_mode"), std::vector<std::string>{"wal"});
    auto in_memory = (*memory)->lock().value();
    EXPECT_EQ(column_texts(in_memory.db(), "PRAGMA journal_mode"), std::vector<std::string>{"memory"});
}

// Opening runs over a file that already has its tables and rows, and has to leave both as they
// were, even a `schema` row in recon_meta with an unexpected value.
TEST(ReconcileStore, ReopeningKeepsRowsAndTheSchema) {
    TempDir dir;
    {
        // Guard and store both end with this block, the guard first because it is declared last.
        // The second open therefore reads from disk what the first one left there.
        auto store = ReconcileStore::open(dir.path()).value();
        auto held = store->lock().value();
        ASSERT_TRUE(held.db().exec(
            "INSERT INTO ledger_entries (ledger, side, key, day, first_ms, last_ms) VALUES ('l', 'a', 'k', "
            "'2026-03-01', 1, 2); INSERT INTO recon_meta (k, v) VALUES ('schema', 'x')"));
        held.last_retention_ms()["l"] = 42;
    }
    auto again = ReconcileStore::open(dir.path());
    ASSERT_TRUE(again) << again.error().chain();
    auto held = (*again)->lock().value();
    EXPECT_EQ(schema_objects(held.db()), expected_objects());
    // The insert named no `seen`, so the 1 comes from the column default.
    EXPECT_EQ(column_texts(held.db(), "SELECT ledger, side, key, seen FROM ledger_entries"),
              std::vector<std::string>{"l | a | k | 1"});
    EXPECT_EQ(column_texts(held.db(), "SELECT k, v FROM recon_meta"), std::vector<std::string>{"schema | x"});
    // The retention times live in memory only: a new store starts with none.
    EXPECT_TRUE(held.last_retention_ms().empty());
}

// Covers two stages of failure: the open itself, whose message names the path and keeps the reason
// among its causes, and the first use of the opened file, where SQLite's own text is the message.
TEST(ReconcileStore, FailuresNameTheFileOrCarrySqlitesMessage) {
    TempDir dir;
    // A directory where the file should be cannot be opened as a database.
    std::filesystem::create_directories(dir / "reconcile.db");
    auto opened = ReconcileStore::open(dir.path());
    ASSERT_FALSE(opened);
    EXPECT_EQ(opened.error().message, "failed to open reconcile db " + (dir / "reconcile.db").string());
    EXPECT_FALSE(opened.error().causes.empty());

    // A file that is not a database opens but refuses the schema.
    TempDir garbage;
    // SQLite does not read the file header until a statement needs it. These 4096 bytes therefore
    // pass the open and fail when the schema is applied.
    secrets::testing::write_file(garbage / "reconcile.db", std::string(4096, 'x'));
    auto schema = ReconcileStore::open(garbage.path());
    ASSERT_FALSE(schema);
    EXPECT_EQ(schema.error().message, "file is not a database");
}

// The only test that touches the process-wide slot.
TEST(ReconcileStoreSlot, AnEmptySlotGetsTheInMemoryStoreForGood) {
    // The order matters: `get` on the empty slot fills it, and only then can `set` be seen to be
    // refused. Had anything in this process set the slot earlier, `get` would return that store
    // instead.
    auto& slot = reconcile_store_slot();
    auto first = slot.get();
    ASSERT_TRUE(first) << first.error().chain();
    {
        auto held = (*first)->lock().value();
        EXPECT_EQ(schema_objects(held.db()), expected_objects());
    }
    EXPECT_FALSE(slot.set(ReconcileStore::in_memory().value()));
    // Compares pointers, so it proves that the refused `set` left the very same store in place,
    // not merely an equal one.
    EXPECT_EQ(slot.get().value(), *first);
}

// Unix ms of a UTC date at noon.
std::int64_t noon_ms(std::int64_t y, unsigned m, unsigned d) {
    // Whole days since 1970 times the milliseconds of a day, plus twelve hours: 1970-01-02 gives
    // 86,400,000 + 43,200,000 = 129,600,000.
    return core::days_from_civil(core::CivilDate{y, m, d}) * 86'400'000 + 12 * 3'600'000;
}

// Gives each test an empty store in its own directory, with helpers that report a failed call as a
// test failure and then carry on with a default value. The helpers lock the store themselves, so a
// test must not hold a guard when it calls one; tests that need raw SQL keep their guard in an
// inner block.
class ReconcileStoreOpsTest : public ::testing::Test {
protected:
    void SetUp() override { store_ = ReconcileStore::open(dir_.path()).value(); }

    std::vector<std::string> rows(const std::string& sql) {
        auto held = store_->lock().value();
        return column_texts(held.db(), sql);
    }
    // Whether the posting made a new entry.
    bool post(const std::string& ledger, const std::string& side, const std::string& key, const std::string& day,
              std::optional<std::int64_t> amount, std::int64_t now_ms, std::uint32_t retention = 90,
              std::optional<std::string> ref = std::nullopt) {
        auto posted = store_->post_entry(LedgerPosting{ledger, side, key, day, amount, ref, retention}, now_ms);
        EXPECT_TRUE(posted) << posted.error().chain();
        return posted.value_or(false);
    }
    // Passes no case sides and turns auto-clear on. The returned report is the one the store
    // filled in, with its id, creation time, verdict and tolerance.
    reconcile::ReconcileReport store(reconcile::ReconcileReport r, std::int64_t tolerance_micro, std::int64_t now_ms) {
        auto stored = store_->store_report(std::move(r), tolerance_micro, {}, true, now_ms);
        EXPECT_TRUE(stored) << stored.error().chain();
        return stored.value_or(reconcile::ReconcileReport{});
    }
    reconcile::ReconcileReport report(std::string name, std::string day, std::uint64_t missing_left = 0) {
        reconcile::ReconcileReport r;
        r.name = std::move(name);
        r.day = std::move(day);
        // The totals are picked for the micro-unit columns: 600.0 is stored exactly as 600000000,
        // while 12.3456789 has a digit too many and rounds to 12345679. `missing_left` sets only
        // the count and leaves the exception list empty.
        r.left = {"doku", 3, 600.0};
        r.right = {"netsuite", 2, 12.3456789};
        r.matched = 1;
        r.missing_left = missing_left;
        r.ok = missing_left == 0;
        return r;
    }

    // Declared before the store so that it is destroyed after it: the database is let go before
    // its directory is removed.
    TempDir dir_;
    std::shared_ptr<ReconcileStore> store_;
};

// Ledger, side and key identify an entry. A second posting of the same three replaces day, amount
// and reference, even with nothing, raises `seen` and `last_ms`, and leaves `first_ms` alone.
// Another side with the same key is a new entry.
TEST_F(ReconcileStoreOpsTest, UpsertCountsSeenKeepsFirstAndTakesNull) {
    EXPECT_TRUE(post("orders", "shop", "A-1", "2025-03-30", 10'000'000, 1000, 90, "r1"));
    EXPECT_FALSE(post("orders", "shop", "A-1", "2025-03-31", std::nullopt, 2000));
    EXPECT_TRUE(post("orders", "erp", "A-1", "2025-03-30", 5, 3000));
    EXPECT_EQ(rows("SELECT ledger, side, key, day, seen, first_ms FROM ledger_entries ORDER BY side"),
              (std::vector<std::string>{"orders | erp | A-1 | 2025-03-30 | 1 | 3000",
                                        "orders | shop | A-1 | 2025-03-31 | 2 | 1000"}));
    // The NULL columns are tested in the WHERE clause because the row printer would stop at them.
    EXPECT_EQ(rows("SELECT last_ms FROM ledger_entries WHERE side = 'shop' AND amount_micro IS NULL AND ref IS NULL"),
              (std::vector<std::string>{"2000"}));
    // The second posting moved the entry to the 31st, so the 30th is now empty for this side. On
    // its new day the entry is still listed, with no amount, rather than skipped.
    auto side = store_->side_amounts("orders", "shop", "2025-03-30");
    ASSERT_TRUE(side);
    EXPECT_TRUE(side->empty());
    side = store_->side_amounts("orders", "shop", "2025-03-31");
    ASSERT_TRUE(side);
    EXPECT_EQ(*side, (std::vector<reconcile::SideRow>{{"A-1", std::nullopt}}));
}

// With 90 days, a pass on 2026-12-15 drops 2026-09-15 and keeps 2026-09-16,
// of its own ledger only; the next pass comes ten minutes later.
// A pass prunes the ledger that opened it, each ledger at most once per
// spacing: a ledger that always posts second is pruned as well.
TEST_F(ReconcileStoreOpsTest, RetentionCutoffAndSpacing) {
    const std::int64_t before = noon_ms(2026, 9, 1);
    // A ledger's first posting opens a pass. Ninety days before 2026-09-01 is 2026-06-03, so this
    // entry is well inside the limit, and the next one, a millisecond later, opens no pass.
    post("pay", "hub", "old", "2026-09-15", 1, before);  // the first pass prunes nothing of these
    post("pay", "hub", "edge", "2026-09-16", 1, before + 1);
    // The entry is written before the pass runs, so a posting can lose its own row: 2026-01-01
    // lies before the cutoff and is gone when the call returns.
    post("other", "hub", "old", "2026-01-01", 1, before + 2);  // its own first pass prunes it
    const std::int64_t now = noon_ms(2026, 12, 15);
    // The last pass for `pay` was in September, so one is due. Ninety days before 2026-12-15 is
    // 2026-09-16: the entry of that day stays and the one of the day before goes.
    post("pay", "erp", "new", "2026-12-15", 1, now);
    EXPECT_EQ(rows("SELECT ledger, key FROM ledger_entries ORDER BY ledger, key"),
              (std::vector<std::string>{"pay | edge", "pay | new"}));

    post("other", "hub", "new", "2026-12-15", 1, now);
    // One millisecond short of the spacing since each ledger's pass at `now`, so both stale
    // entries survive their own posting.
    post("pay", "hub", "stale", "2026-01-01", 1, now + kRetentionSpacingMs - 1);
    post("other", "hub", "stale", "2026-01-01", 1, now + kRetentionSpacingMs - 1);
    EXPECT_EQ(rows("SELECT ledger, key FROM ledger_entries WHERE day = '2026-01-01'"),
              (std::vector<std::string>{"other | stale", "pay | stale"}))
        << "each posted within its ledger's spacing";
    // The same record posting to both, `pay` first: both are pruned.
    post("pay", "hub", "next", "2026-12-15", 1, now + kRetentionSpacingMs);
    // If the two ledgers shared one last-pass time, the pass opened for `pay` just above would
    // hold this one back and `other` would keep its stale entry.
    post("other", "hub", "next", "2026-12-15", 1, now + kRetentionSpacingMs);
    EXPECT_TRUE(rows("SELECT key FROM ledger_entries WHERE day = '2026-01-01'").empty());
}

// A clock set back makes a pass due at once rather than after the step.
TEST_F(ReconcileStoreOpsTest, RetentionAfterTheClockWasSetBack) {
    const std::int64_t now = noon_ms(2026, 12, 15);
    post("pay", "hub", "new", "2026-12-15", 1, now);
    post("pay", "hub", "stale", "2026-01-01", 1, now + 1);
    // The last pass now lies a day in the future. Waiting for the clock to catch up would hold
    // pruning back for over a day; instead this posting opens a pass, and the stale entry goes.
    post("pay", "hub", "later", "2026-12-15", 1, now - 86'400'000);
    EXPECT_EQ(rows("SELECT key FROM ledger_entries ORDER BY key"), (std::vector<std::string>{"later", "new"}));
}

TEST_F(ReconcileStoreOpsTest, ReportsStoredListedAndPrunedAfter400Days) {
    const std::int64_t now = noon_ms(2026, 12, 15);
    // Four hundred days before 2026-12-15 is 2025-11-10. This report lies before that date and the
    // next one does not, so exactly one of them is due for pruning.
    store(report("r", "2025-11-01"), 10'000, now - 401LL * 86'400'000);
    store(report("r", "2025-11-10", 2), 10'000, now - 399LL * 86'400'000);
    auto fresh = report("s", "2026-12-14");
    fresh.exceptions.push_back({reconcile::ExceptionKind::missing_left, "K", {}, 1.5, {}});
    fresh = store(fresh, 0, now);
    EXPECT_EQ(fresh.id, 3);
    EXPECT_EQ(fresh.created_at, "2026-12-15T12:00:00Z");
    // A key missing on the left has only a right amount, so the left amount and the difference are
    // written as null rather than left out.
    EXPECT_EQ(rows("SELECT tolerance_micro, left_total, right_total, truncated, exceptions_json FROM "
                   "reconcile_reports WHERE id = 3"),
              (std::vector<std::string>{
                  "0 | 600000000 | 12345679 | 0 | "
                  R"([{"kind":"missing_left","key":"K","left_amount":null,"right_amount":1.5,"difference":null}])"}));

    // A limit of 0 is raised to 1, and the newest id comes first, so the page holds just report 3.
    auto page = store_->query_reports({}, 0, 0);
    ASSERT_TRUE(page) << page.error().chain();
    ASSERT_EQ(page->size(), 1u);
    EXPECT_EQ(page->front().id, 3);
    // Totals are read back from micro-units, so the 12.3456789 that went in comes out as
    // 12.345679.
    EXPECT_EQ(page->front().right.total, 12.345679);
    page = store_->query_reports({.name = "r", .ok = false}, 10, 0);
    ASSERT_TRUE(page);
    ASSERT_EQ(page->size(), 1u);
    // The summary adds up the stored counts: this report lists no exceptions at all but counts two
    // missing on the left.
    EXPECT_EQ(page->front().exceptions, 2);
    EXPECT_EQ(store_->count_reports({.name = "r"}).value(), 2);
    EXPECT_TRUE(store_->query_reports({}, 10, 5).value().empty());

    // Posting a ledger entry is what prunes old reports. Storing report 3 at the same time did
    // not, which is why the count above still found both reports named `r`.
    post("pay", "hub", "k", "2026-12-15", 1, now);
    EXPECT_EQ(rows("SELECT id FROM reconcile_reports ORDER BY id"), (std::vector<std::string>{"2", "3"}));
    // Ids are never reused after pruning.
    EXPECT_EQ(store(report("t", "2026-12-15"), 0, now).id, 4);
}

// Groups by ledger, side and day. Newer days come first and, within a day, ledgers go by name, so
// `a` precedes `b`.
TEST_F(ReconcileStoreOpsTest, LedgerTallyGroupsNewestDayFirst) {
    post("b", "x", "1", "2026-01-02", 2'000'000, 1);
    post("b", "x", "2", "2026-01-02", 500'000, 2);
    post("a", "y", "1", "2026-01-02", std::nullopt, 3);
    post("a", "x", "1", "2026-01-01", 1, 4);
    auto tally = store_->ledger_tally(std::nullopt, std::nullopt, 0);
    ASSERT_TRUE(tally);
    // The limit of 0 counts as 1. An entry without an amount still counts as an entry and adds
    // nothing to the total.
    EXPECT_EQ(*tally, (std::vector<LedgerTallyRow>{{"a", "y", "2026-01-02", 1, 0.0}}));
    tally = store_->ledger_tally(std::nullopt, std::nullopt, 5000);
    ASSERT_TRUE(tally);
    // 2,000,000 and 500,000 micro-units make 2.5 units, and a single micro-unit shows as 0.000001.
    EXPECT_EQ(*tally, (std::vector<LedgerTallyRow>{{"a", "y", "2026-01-02", 1, 0.0},
                                                   {"b", "x", "2026-01-02", 2, 2.5},
                                                   {"a", "x", "2026-01-01", 1, 0.000001}}));
    EXPECT_EQ(store_->ledger_tally("b", "2026-01-01", 10).value().size(), 0u);
}

TEST_F(ReconcileStoreOpsTest, StoredTotalsOkAndTruncation) {
    struct Case {
        double total;
        std::string stored;
    };
    // Totals are rounded to whole micro-units. NaN is stored as 0, and values beyond 64 bits stop
    // at the largest or smallest integer instead of wrapping round.
    const Case cases[] = {{12.3456789, "12345679"},
                          {12.5, "12500000"},
                          {std::numeric_limits<double>::quiet_NaN(), "0"},
                          {1e300, "9223372036854775807"},
                          {-1e300, "-9223372036854775808"}};
    for (const auto& c : cases) {
        auto r = report("t", "2026-01-01");
        r.left.total = c.total;
        const auto stored = store(r, 0, noon_ms(2026, 1, 2));
        EXPECT_EQ(rows("SELECT left_total FROM reconcile_reports WHERE id = " + std::to_string(stored.id)),
                  std::vector<std::string>{c.stored})
            << c.total;
    }

    // Three missing, two listed: not ok, cut short, the counts kept whole.
    auto cut = report("t", "2026-01-01", 3);
    // The infinite amount has no JSON number and is written as null, while the entry itself stays
    // in the list.
    cut.exceptions = {{reconcile::ExceptionKind::missing_left, "a", {}, 1.0, {}},
                      {reconcile::ExceptionKind::missing_left, "b", {}, std::numeric_limits<double>::infinity(), {}}};
    cut.truncated = true;
    cut.ok = true;  // the store judges ok itself
    const auto stored = store(cut, 10'000, noon_ms(2026, 1, 2));
    EXPECT_FALSE(stored.ok);
    // 10,000 micro-units read as 0.01 units.
    EXPECT_EQ(stored.tolerance, 0.01);
    EXPECT_EQ(stored.created_at, "2026-01-02T12:00:00Z");
    EXPECT_EQ(rows("SELECT ok, truncated, missing_left, exceptions_json FROM reconcile_reports WHERE id = " +
                   std::to_string(stored.id)),
              (std::vector<std::string>{
                  "0 | 1 | 3 | "
                  R"([{"kind":"missing_left","key":"a","left_amount":null,"right_amount":1.0,"difference":null},)"
                  R"({"kind":"missing_left","key":"b","left_amount":null,"right_amount":null,"difference":null}])"}));
    auto empty = store(report("t", "2026-01-03"), 0, noon_ms(2026, 1, 4));
    EXPECT_TRUE(empty.ok);
    // A report without exceptions stores an empty JSON array, not NULL, which the NOT NULL column
    // would refuse.
    EXPECT_EQ(rows("SELECT ok, exceptions_json FROM reconcile_reports WHERE id = " + std::to_string(empty.id)),
              std::vector<std::string>{"1 | []"});
}

// Reads a report back whole, then overwrites its exception list with other texts. A list that
// cannot be read costs only the list; a wrong type in another column costs the whole report.
TEST_F(ReconcileStoreOpsTest, GetReportReadsBothElementFormsAndSurvivesABadList) {
    auto r = report("doku-vs-netsuite", "2026-10-30", 1);
    // The list and the counts are stored apart and not compared: this one mismatch sits beside a
    // count of one missing on the left, and both come back unchanged.
    r.exceptions = {{reconcile::ExceptionKind::amount_mismatch, "K", 100.0, 99.5, -0.5}};
    r.right.total = 12.5;  // a total of whole micro-units reads back the same
    const auto stored = store(r, 10'000, noon_ms(2026, 10, 31));
    auto read = store_->get_report(stored.id);
    ASSERT_TRUE(read) << read.error().chain();
    ASSERT_TRUE(*read);
    EXPECT_EQ(**read, stored);
    // An unknown id is a success holding no report, not an error.
    EXPECT_EQ(store_->get_report(stored.id + 1).value(), std::nullopt);

    struct Case {
        std::string json;
        std::vector<reconcile::Exception> exceptions;
    };
    using K = reconcile::ExceptionKind;
    // The first two texts are the accepted forms: an array of the five values in field order, and
    // an object with its keys in any order, where unknown keys are skipped and the whole number 7
    // reads as 7.0. Each of the others yields an empty list.
    const Case cases[] = {
        {R"([["missing_right","K1",5.0,null,null]])", {{K::missing_right, "K1", 5.0, {}, {}}}},
        {R"([{"key":"K2","extra":1,"kind":"missing_left","right_amount":7}])", {{K::missing_left, "K2", {}, 7.0, {}}}},
        {"not json", {}},
        {R"([{"key":"K1","left_amount":1}])", {}},                 // no kind word
        {R"([{"kind":"missing","key":"K1"}])", {}},                // an unknown kind
        {R"([{"kind":"missing_left","key":"a","key":"b"}])", {}},  // a repeated key
        {R"([["missing_right","K1",5.0]])", {}},                   // a short array
        {R"([] [])", {}},                                          // text after the array
    };
    for (const auto& c : cases) {
        {
            // Statement and guard end with this block, because `get_report` takes the lock itself.
            auto held = store_->lock().value();
            auto update = held.db().prepare("UPDATE reconcile_reports SET exceptions_json = ?1 WHERE id = ?2").value();
            update.bind(1, c.json).bind(2, stored.id);
            ASSERT_TRUE(update.run());
        }
        auto again = store_->get_report(stored.id);
        ASSERT_TRUE(again) << again.error().chain();
        ASSERT_TRUE(*again);
        EXPECT_EQ((*again)->exceptions, c.exceptions) << c.json;
        // The count has its own column and is unaffected by what happens to the list.
        EXPECT_EQ((*again)->missing_left, 1u) << c.json;
    }
    // A column of the wrong type is an error, not a report.
    {
        auto held = store_->lock().value();
        // SQLite keeps text it cannot convert even in an INTEGER column, so this update succeeds
        // and the fault shows only on reading.
        ASSERT_TRUE(held.db().exec("UPDATE reconcile_reports SET matched = 'x'"));
    }
    EXPECT_FALSE(store_->get_report(stored.id));
}

TEST_F(ReconcileStoreOpsTest, ListEntriesNewestFirstWithinItsLimits) {
    {
        auto held = store_->lock().value();
        // 1001 entries of one ledger over two sides and days, last_ms rising.
        ASSERT_TRUE(held.db().exec(
            "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 1001) "
            "INSERT INTO ledger_entries (ledger, side, key, day, amount_micro, ref, seen, first_ms, last_ms) "
            "SELECT 'pay', CASE WHEN i % 2 = 0 THEN 'a' ELSE 'b' END, 'k' || i, "
            "CASE WHEN i % 3 = 0 THEN '2026-01-02' ELSE '2026-01-01' END, i * 1000000, NULL, 1, 0, i FROM n; "
            "INSERT INTO ledger_entries (ledger, side, key, day, first_ms, last_ms) "
            "VALUES ('other', 'a', 'x', '2026-01-01', 0, 5000)"));
    }
    const auto keys = [](const std::vector<LedgerEntry>& entries) {
        std::vector<std::string> out;
        for (const auto& e : entries) out.push_back(e.key);
        return out;
    };
    auto one = store_->list_entries("pay", std::nullopt, std::nullopt, 0);
    ASSERT_TRUE(one) << one.error().chain();
    EXPECT_EQ(keys(*one), std::vector<std::string>{"k1001"});
    EXPECT_EQ(one->front().amount, 1001.0);
    EXPECT_EQ(one->front().first_seen, "1970-01-01T00:00:00Z");
    // 1001 ms is just over a second, and the fraction is dropped from the text.
    EXPECT_EQ(one->front().last_seen, "1970-01-01T00:00:01Z");
    // A limit of 5000 is cut to 1000, one fewer than the ledger holds.
    EXPECT_EQ(store_->list_entries("pay", std::nullopt, std::nullopt, 5000).value().size(), 1000u);
    auto filtered = store_->list_entries("pay", "a", "2026-01-02", 3);
    ASSERT_TRUE(filtered);
    // Side `a` on the second day means multiples of both two and three, so the newest are 996, 990
    // and 984.
    EXPECT_EQ(keys(*filtered), (std::vector<std::string>{"k996", "k990", "k984"}));
    {
        auto held = store_->lock().value();
        ASSERT_TRUE(held.db().exec("UPDATE ledger_entries SET amount_micro = 'x' WHERE key = 'k1001'"));
    }
    // k1001 is the newest entry and falls within the limit. Its bad amount fails the whole call
    // rather than dropping one row.
    EXPECT_FALSE(store_->list_entries("pay", std::nullopt, std::nullopt, 1000));
}

TEST(ReconcileParseDay, BlankIsNoDayAndOnlyRealDatesPass) {
    struct Case {
        std::optional<std::string> value;
        std::optional<std::string> day;
        std::string error;
    };
    // Blank input means no day was given, which is no error. Other text is trimmed first, so
    // errors quote it without its outer spaces, and it must then be a real calendar date: 29
    // February passes for 2024, but 30 February does not for 2025.
    const Case cases[] = {
        {std::nullopt, std::nullopt, ""},
        {"", std::nullopt, ""},
        {"  \t ", std::nullopt, ""},
        {" 2025-01-31 ", "2025-01-31", ""},
        {"2024-02-29", "2024-02-29", ""},
        {"2025-02-30", std::nullopt, "`day` '2025-02-30' is not a date (YYYY-MM-DD)"},
        {" 31.01.2025", std::nullopt, "`day` '31.01.2025' is not a date (YYYY-MM-DD)"},
        {"2025-13-01", std::nullopt, "`day` '2025-13-01' is not a date (YYYY-MM-DD)"},
        {"2025-01-31T00:00:00Z", std::nullopt, "`day` '2025-01-31T00:00:00Z' is not a date (YYYY-MM-DD)"},
    };
    for (const auto& c : cases) {
        auto day = parse_day(c.value);
        if (c.error.empty()) {
            ASSERT_TRUE(day) << day.error().chain();
            EXPECT_EQ(*day, c.day);
        } else {
            ASSERT_FALSE(day) << c.error;
            EXPECT_EQ(day.error().message, c.error);
            EXPECT_EQ(day.error().status, 400);
        }
    }
}

// Report and cases are written separately. With the case table gone, opening the cases fails, yet
// the report keeps its row and its id, the caller gets it back, and the failure appears only as
// one warning.
TEST_F(ReconcileStoreOpsTest, AReportWhoseCasesFailStaysStoredAndIsReturned) {
    {
        auto held = store_->lock().value();
        ASSERT_TRUE(held.db().exec("DROP TABLE recon_cases"));
    }
    // Set up before the report is stored, so the warning is caught. The target named here must
    // match the one the store logs to.
    core::test_support::LogCapture log("kelm_loom::pipeline::nodes::reconcile");
    auto r = report("r", "2026-01-01", 1);
    r.exceptions = {{reconcile::ExceptionKind::missing_left, "K", {}, 1.0, {}}};
    const auto stored = store(r, 0, noon_ms(2026, 1, 2));
    EXPECT_EQ(stored.id, 1);
    EXPECT_EQ(stored.exceptions, r.exceptions);
    EXPECT_EQ(store_->count_reports({}).value(), 1);
    EXPECT_EQ(log.lines(), std::vector<std::string>{"warning: reconcile report #1 stored but its cases were not "
                                                    "opened: no such table: recon_cases"});
}

TEST_F(ReconcileStoreOpsTest, TalliesOfHugeAmountsSaturate) {
    // Two of these make 18.4e18, about twice what a signed 64-bit integer holds, and SQLite's own
    // SUM would fail with an overflow error. The tally stops at the limit instead, on either side,
    // while opposite amounts still cancel to zero.
    const std::int64_t big = 9'200'000'000'000'000'000;
    post("pay", "a", "1", "2026-01-01", big, 1);
    post("pay", "a", "2", "2026-01-01", big, 2);
    post("pay", "b", "1", "2026-01-01", -big, 3);
    post("pay", "b", "2", "2026-01-01", -big, 4);
    post("pay", "c", "1", "2026-01-01", big, 5);
    post("pay", "c", "2", "2026-01-01", -big, 6);
    auto tally = store_->ledger_tally("pay", std::nullopt, 10);
    ASSERT_TRUE(tally) << tally.error().chain();
    EXPECT_EQ(*tally,
              (std::vector<LedgerTallyRow>{
                  {"pay", "a", "2026-01-01", 2, static_cast<double>(std::numeric_limits<std::int64_t>::max()) / 1e6},
                  {"pay", "b", "2026-01-01", 2, static_cast<double>(std::numeric_limits<std::int64_t>::min()) / 1e6},
                  {"pay", "c", "2026-01-01", 2, 0.0}}));
    // The limit cuts after whole groups.
    EXPECT_EQ(store_->ledger_tally("pay", std::nullopt, 2).value().size(), 2u);
    // The second group still includes both of its entries. A limit applied to entries would have
    // been used up by side `a`.
    EXPECT_EQ(store_->ledger_tally("pay", std::nullopt, 2).value().back().total,
              static_cast<double>(std::numeric_limits<std::int64_t>::min()) / 1e6);
}

}  // namespace
}  // namespace kelm::pipeline::reconcile_store
