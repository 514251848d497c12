/*
 * Checks the upgrade, the sealing at opening and the retention of the trace database on real files
 * in a temporary directory. The fixture tests start with a store already open on a new file
 * without a key, and reopen or replace it when they need another start. Rows are mostly planted
 * and read through a second connection, so the checks see the file itself and not the store's view
 * of it. The retention task tests run in real time and watch the log.
 */
#include "flow/store/trace_db.hpp"

#include <gtest/gtest.h>

#include "db/connection.hpp"
#include "flow/store/pipeline_store_test_support.hpp"

namespace kelm::pipeline::store {
namespace {

using namespace testing;

// The seven base columns, then the eleven added ones in the order they are added. New and upgraded
// files are both held to this list, so a new column belongs at the end of it.
const std::vector<std::string> kLetterColumnsInOrder = {
    "id",         "ts",       "source",          "machine_id",  "frame_ts",          "error",
    "value_json", "node_id",  "pipeline",        "origin_json", "edited_value_json", "edited_origin_json",
    "status",     "attempts", "last_attempt_at", "last_result", "replay_of",         "resolved_at"};

// What the oldest files hold: the first seven dead-letter columns and no
// audit table.
constexpr const char* kOldSchema =
    "CREATE TABLE pipeline_traces (invocation_id INTEGER PRIMARY KEY, source TEXT NOT NULL, ts TEXT NOT NULL, "
    "entries_json TEXT NOT NULL);"
    "CREATE TABLE pipeline_dead_letters (id INTEGER PRIMARY KEY AUTOINCREMENT, ts TEXT NOT NULL, source TEXT NOT "
    "NULL, machine_id TEXT NOT NULL, frame_ts TEXT NOT NULL, error TEXT NOT NULL, value_json TEXT NOT NULL);"
    "INSERT INTO pipeline_dead_letters (ts, source, machine_id, frame_ts, error, value_json) VALUES "
    "('2026-01-01T00:00:00+00:00', 'modbus', 'm1', '2026-01-01T00:00:00+00:00', 'boom', '{\"a\":1}');"
    "INSERT INTO pipeline_traces VALUES (7, 'modbus', '2026-01-01T00:00:00+00:00', '[]');";

class TraceDbTest : public PipelineStoreFixture {};

// Fraction digits come in groups of three: 250000000 ns gives ".250" and not ".25", 1000 ns needs
// six digits and 1 ns needs nine.
TEST(TableTimestamp, ShortestExactFractionWithTheUtcOffset) {
    EXPECT_EQ(table_timestamp(core::Instant{1772352902, 250000000}), "2026-03-01T08:15:02.250+00:00");
    EXPECT_EQ(table_timestamp(core::Instant{1772352902, 0}), "2026-03-01T08:15:02+00:00");
    EXPECT_EQ(table_timestamp(core::Instant{1772352902, 1000}), "2026-03-01T08:15:02.000001+00:00");
    EXPECT_EQ(table_timestamp(core::Instant{1772352902, 1}), "2026-03-01T08:15:02.000000001+00:00");
}

TEST_F(TraceDbTest, ANewFileHasEveryTableColumnAndIndex) {
    auto db = side();
    EXPECT_EQ(db.column("SELECT name FROM pragma_table_info('pipeline_dead_letters') ORDER BY cid"),
              kLetterColumnsInOrder);
    EXPECT_EQ(db.column("SELECT name FROM pragma_table_info('pipeline_dead_letter_audit') ORDER BY cid"),
              (std::vector<std::string>{"id", "ts", "actor", "via", "action", "dead_letter_id", "detail_json"}));
    EXPECT_EQ(
        db.column("SELECT name FROM sqlite_master WHERE type = 'index' AND name LIKE 'idx_%' ORDER BY name"),
        (std::vector<std::string>{"idx_dead_letter_audit_dl", "idx_dead_letters_status", "idx_pipeline_traces_ts"}));
    // WAL mode is stored in the file, so a second connection reports it without having set it.
    EXPECT_EQ(db.column("PRAGMA journal_mode"), std::vector<std::string>{"wal"});
}

TEST_F(TraceDbTest, AnOlderFileGainsTheColumnsInOrderAndKeepsItsRows) {
    // The fixture has already made a current file here. The store is released before the removal
    // so that its connection does not stay on the deleted file while a new one takes the same
    // path.
    store_.reset();
    std::filesystem::remove(path());
    side().exec(kOldSchema);
    open(nullptr);
    auto db = side();
    EXPECT_EQ(db.column("SELECT name FROM pragma_table_info('pipeline_dead_letters') ORDER BY cid"),
              kLetterColumnsInOrder);
    // quote() turns NULL into the text NULL; without it one NULL operand would make the whole
    // joined string NULL. The three bars in a row in the expected text enclose the empty node_id
    // and pipeline.
    EXPECT_EQ(db.column("SELECT error || '|' || value_json || '|' || status || '|' || attempts || '|' || node_id || "
                        "'|' || pipeline || '|' || quote(origin_json) || '|' || quote(resolved_at) FROM "
                        "pipeline_dead_letters"),
              std::vector<std::string>{"boom|{\"a\":1}|open|0|||NULL|NULL"});
    EXPECT_EQ(db.count("pipeline_traces"), 1);
    // The old schema has no audit table, so a count of 0 also shows that the opening created it.
    EXPECT_EQ(db.count("pipeline_dead_letter_audit"), 0);
}

TEST_F(TraceDbTest, OpeningACurrentFileAgainChangesNothing) {
    // Joins the stored SQL of every table and index. ADD COLUMN rewrites the table's stored text,
    // so a column added by the second opening would show up here.
    const std::string schema_sql = "SELECT group_concat(sql, ';') FROM sqlite_master";
    park(letter_of("m1"));
    const auto before = side().column(schema_sql);
    const auto rows = side().column("SELECT id || status || value_json FROM pipeline_dead_letters");
    open(nullptr);
    EXPECT_EQ(side().column(schema_sql), before);
    EXPECT_EQ(side().column("SELECT id || status || value_json FROM pipeline_dead_letters"), rows);
}

TEST_F(TraceDbTest, AKeySetLaterSealsEveryPlainDocumentButNotTheError) {
    park(letter_of("m1"));
    // Together with the value_json of the parked letter, this puts a plain document in all six
    // sealed columns before the key is given.
    side().exec(
        "UPDATE pipeline_dead_letters SET origin_json = '{}', edited_value_json = '{}', edited_origin_json = '{}';"
        "INSERT INTO pipeline_traces VALUES (1, 's', '2026-01-01T00:00:00+00:00', '[]');"
        "INSERT INTO pipeline_dead_letter_audit (ts, actor, via, action, detail_json) VALUES ('t', 'a', 'api', "
        "'discard', '{}')");
    open(test_key());
    auto db = side();
    for (const char* column : {"value_json", "origin_json", "edited_value_json", "edited_origin_json"}) {
        EXPECT_EQ(db.column(std::string("SELECT substr(") + column + ", 1, 5) FROM pipeline_dead_letters"),
                  std::vector<std::string>{"enc1:"})
            << column;
    }
    EXPECT_EQ(db.column("SELECT substr(entries_json, 1, 5) FROM pipeline_traces"), std::vector<std::string>{"enc1:"});
    EXPECT_EQ(db.column("SELECT substr(detail_json, 1, 5) FROM pipeline_dead_letter_audit"),
              std::vector<std::string>{"enc1:"});
    EXPECT_EQ(db.column("SELECT error FROM pipeline_dead_letters"), std::vector<std::string>{"node failed"});
    // The sealed documents open under their own columns' labels.
    auto letter = letters().get_locked(1);
    ASSERT_TRUE(letter);
    EXPECT_EQ(letter->value, (nlohmann::json{{"n", 1}}));
    // The '{}' planted by hand comes back as an empty object, so the old content was sealed and
    // not replaced.
    EXPECT_EQ(letter->edited_origin, nlohmann::json::object());
}

TEST_F(TraceDbTest, SealedValuesWithoutTheKeyLeaveTheStoreUnavailable) {
    open(test_key());
    park(letter_of("m1"));
    store_.reset();
    // Calls the store directly because the fixture's open() asserts success.
    auto reopened = TraceStore::open(path(), nullptr, 1.0);
    ASSERT_FALSE(reopened);
    // The traces column is looked at first but has no rows, so value_json is the first column to
    // be refused; the 1 is the single parked letter.
    EXPECT_EQ(reopened.error().chain(),
              "pipeline_dead_letters.value_json holds 1 encrypted value(s) but KELM_MASTER_KEY is not set; set the "
              "master key the database was written with");
}

TEST_F(TraceDbTest, AFileThatCannotBeOpenedNamesTheCause) {
    // SQLite creates a missing file but not missing directories, so this path cannot be opened.
    const auto missing = (dir_ / "no" / "such" / "pipeline_traces.db").string();
    auto opened = TraceStore::open(missing, nullptr, 1.0);
    ASSERT_FALSE(opened);
    EXPECT_EQ(opened.error().chain(),
              "Failed to open trace db cannot open " + missing + ": unable to open database file");
}

TEST_F(TraceDbTest, RetentionKeepsADayOfTracesAndThirtyDaysOfResolvedLetters) {
    const core::Instant now{1772352902, 0};
    // Planted times go through table_timestamp so that they have the same text form as the cutoffs
    // they are compared with.
    const auto ago = [&](std::int64_t seconds) { return table_timestamp(core::Instant{now.seconds - seconds, 0}); };
    constexpr std::int64_t hour = 3600;
    constexpr std::int64_t day = 24 * hour;
    side().exec("INSERT INTO pipeline_traces VALUES (1, 's', '" + ago(23 * hour) + "', '[]');" +
                "INSERT INTO pipeline_traces VALUES (2, 's', '" + ago(25 * hour) + "', '[]');");
    // The name is stored as machine_id, which lets the surviving rows be matched to their cases.
    struct Row {
        const char* name;
        const char* status;
        std::string ts;
        std::optional<std::string> resolved_at;
        bool kept;
    };
    // The letters parked 40 days ago tell the two dates apart: the one resolved 29 days ago stays
    // although its ts is past the limit, so age counts from resolved_at when there is one. An open
    // letter stays at any age.
    const Row rows[] = {
        {"open and old", "open", ago(40 * day), std::nullopt, true},
        {"resolved 29 days ago", "discarded", ago(40 * day), ago(29 * day), true},
        {"resolved 31 days ago", "replayed", ago(40 * day), ago(31 * day), false},
        {"resolved, no resolved_at, parked 31 days ago", "superseded", ago(31 * day), std::nullopt, false},
        {"resolved, no resolved_at, parked 29 days ago", "discarded", ago(29 * day), std::nullopt, true},
    };
    for (const auto& row : rows) {
        side().exec(std::string("INSERT INTO pipeline_dead_letters (ts, source, machine_id, frame_ts, error, "
                                "value_json, status, resolved_at) VALUES ('") +
                    row.ts + "', 's', '" + row.name + "', 't', 'e', '{}', '" + row.status + "', " +
                    (row.resolved_at ? "'" + *row.resolved_at + "'" : std::string("NULL")) + ")");
    }
    auto removed = traces().prune(now);
    ASSERT_TRUE(removed) << removed.error().chain();
    // The trace of 25 hours ago and the two letters whose age counts as 31 days.
    EXPECT_EQ(*removed, 3);
    EXPECT_EQ(side().column("SELECT invocation_id FROM pipeline_traces"), std::vector<std::string>{"1"});
    std::vector<std::string> kept;
    for (const auto& row : rows)
        if (row.kept) kept.emplace_back(row.name);
    EXPECT_EQ(side().column("SELECT machine_id FROM pipeline_dead_letters ORDER BY id"), kept);
}

TEST_F(TraceDbTest, RetentionAfterAHolderFailedByAnExceptionStillRuns) {
    side().exec("INSERT INTO pipeline_traces VALUES (1, 's', '2000-01-01T00:00:00+00:00', '[]')");
    // The holder leaves by an exception with its transaction unfinished. Pruning must still get
    // the connection afterwards and be able to delete.
    fail_inside_a_holder();
    auto removed = traces().prune(core::Instant::now());
    ASSERT_TRUE(removed) << removed.error().message;
    EXPECT_EQ(*removed, 1);
}

TEST_F(TraceDbTest, TheRetentionTaskPrunesNothingInItsFirstPeriod) {
    side().exec("INSERT INTO pipeline_traces VALUES (1, 's', '2000-01-01T00:00:00+00:00', '[]')");
    LogCapture log(kTraceLog);
    {
        // The planted row is long overdue, so its survival shows that the task waits out a period
        // before its first run. The block ends the task before the log and the table are checked.
        TraceRetentionTask task(store_);
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    EXPECT_TRUE(log.lines().empty());
    EXPECT_EQ(side().column("SELECT invocation_id FROM pipeline_traces"), std::vector<std::string>{"1"});
}

TEST_F(TraceDbTest, TheRetentionTaskLogsWhatItRemoved) {
    side().exec("INSERT INTO pipeline_traces VALUES (1, 's', '2000-01-01T00:00:00+00:00', '[]')");
    const std::chrono::milliseconds period(10);
    LogCapture log(kTraceLog);
    {
        TraceRetentionTask task(store_, period);
        // Waits at most 400 times 5 ms, about 2 seconds, and stops as soon as a line appears.
        for (int i = 0; i < 400 && log.lines().empty(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    // The task may run again before it is stopped. Such a run removes 0 rows and must log nothing,
    // or a second line would appear here.
    EXPECT_EQ(log.lines(), std::vector<std::string>{"info: pipeline trace retention: removed 1 rows"});
    // Without this table the first retention delete fails, which gives the task an error to
    // report.
    side().exec("DROP TABLE pipeline_traces");
    LogCapture failed(kTraceLog);
    {
        TraceRetentionTask task(store_, period);
        for (int i = 0; i < 400 && failed.lines().empty(); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    // At a 10 ms period the task may run again before it is stopped: every
    // run that fails says so, alike.
    const auto lines = failed.lines();
    // Without this check the loop below would pass on an empty log.
    ASSERT_FALSE(lines.empty());
    for (const auto& line : lines)
        EXPECT_EQ(line, "warning: pipeline trace retention failed: no such table: pipeline_traces");
}

}  // namespace
}  // namespace kelm::pipeline::store
