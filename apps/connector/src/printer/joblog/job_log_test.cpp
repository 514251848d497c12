/*
 * Exercises the job log against real SQLite files in temporary directories. Most tests open a log,
 * write through it or through a second connection, and then check what the log reads back or what
 * the file really holds. The second connection matters twice over: it plants rows and layouts that
 * the log's own insert would not write, and it shows stored text before the readers open and
 * redact it. Filter tests compare the generated SQL without a database. Later fixtures build on
 * the first one, so each test gets its own fresh file.
 */
#include "printer/joblog/job_log.hpp"

#include <gtest/gtest.h>

#include "core/log_capture_test_support.hpp"
#include "db/db_test_support.hpp"
#include "secrets/secret_registry.hpp"
#include "secrets/secrets_test_support.hpp"

namespace kelm::printer {
namespace {

using db::testing::SideDb;
using secrets::testing::TempDir;
using secrets::testing::test_key;

// A file with only the first eleven job columns, as input for the upgrade tests. Its one row has
// plain text in fields_json, counter and detail, the three columns that get sealed when a key is
// given.
constexpr const char* kOldLayout = R"sql(
CREATE TABLE printer_jobs (id INTEGER PRIMARY KEY AUTOINCREMENT, ts TEXT NOT NULL, printer_id TEXT NOT NULL,
  invocation_id INTEGER, source TEXT NOT NULL, message TEXT, fields_json TEXT NOT NULL, counter TEXT,
  status TEXT NOT NULL, detail TEXT NOT NULL, duration_ms INTEGER NOT NULL);
INSERT INTO printer_jobs (ts, printer_id, source, fields_json, counter, status, detail, duration_ms)
  VALUES ('2026-01-01T00:00:00.000Z', 'p1', 'api', '{"A":"1"}', '42', 'ok', 'sent', 5);
)sql";

// A minimal valid entry. B is listed before A on purpose, so tests can see the stored fields come
// out sorted by key.
JobLogEntry entry(std::string printer = "p1") {
    JobLogEntry e;
    e.printer_id = std::move(printer);
    e.source = "api";
    e.fields = {{"B", "2"}, {"A", "1"}};
    e.status = "ok";
    e.detail = "sent";
    return e;
}

// GoogleTest builds a new fixture for each test, so no rows carry over. The directory must be
// declared before path, since members are initialised in order and path is computed from it.
class JobLogTest : public ::testing::Test {
protected:
    TempDir dir;
    std::string path = (dir / "printer_jobs.db").string();
};

TEST_F(JobLogTest, ANewFileHasEveryTableIndexAndTheColumnsInOrder) {
    // The log is a temporary that is gone by the end of this statement; the checks below look at
    // the file it left behind.
    ASSERT_TRUE(JobLog::open(path, nullptr).has_value());
    SideDb side(path);
    // The first eleven are the columns of the old layout and the other thirteen are the added
    // ones. ALTER TABLE appends columns at the end, so a new file has to list them last too if
    // both kinds of file are to have the same layout.
    EXPECT_EQ(side.column("SELECT name FROM pragma_table_info('printer_jobs')"),
              (std::vector<std::string>{"id",
                                        "ts",
                                        "printer_id",
                                        "invocation_id",
                                        "source",
                                        "message",
                                        "fields_json",
                                        "counter",
                                        "status",
                                        "detail",
                                        "duration_ms",
                                        "line",
                                        "order_ref",
                                        "batch",
                                        "lot",
                                        "product",
                                        "code",
                                        "confirmation",
                                        "verify_state",
                                        "verify_reason",
                                        "verify_method",
                                        "verify_deadline",
                                        "verify_at",
                                        "scanned_code"}));
    EXPECT_EQ(side.column("SELECT name FROM sqlite_master WHERE type = 'index' AND name LIKE 'idx_%' ORDER BY name"),
              (std::vector<std::string>{"idx_printer_events_printer", "idx_printer_events_ts", "idx_printer_jobs_batch",
                                        "idx_printer_jobs_invocation", "idx_printer_jobs_line", "idx_printer_jobs_lot",
                                        "idx_printer_jobs_printer", "idx_printer_jobs_ts", "idx_printer_jobs_verify",
                                        "idx_scans_ts"}));
    // WAL mode is recorded in the file itself, so a separate connection sees it.
    EXPECT_EQ(side.column("PRAGMA journal_mode"), std::vector<std::string>{"wal"});
}

TEST_F(JobLogTest, AnOlderFileGainsTheAddedColumnsAndItsRowsReadNone) {
    SideDb(path).exec(kOldLayout);
    // Leaves the file half upgraded: one added column is already there, so opening has to add just
    // those that are missing and not fail on this one.
    SideDb(path).exec("ALTER TABLE printer_jobs ADD COLUMN line TEXT");
    auto log = JobLog::open(path, nullptr);
    ASSERT_TRUE(log.has_value()) << log.error().chain();
    auto rows = (*log)->query({}, true, 10);
    ASSERT_TRUE(rows.has_value()) << rows.error().chain();
    ASSERT_EQ(rows->size(), 1u);
    // The reader refuses NULL in these two columns, so the upgrade has to give old rows a value or
    // the query would fail.
    EXPECT_EQ(rows->at(0).confirmation, "none");
    EXPECT_EQ(rows->at(0).verify_state, "none");
    EXPECT_FALSE(rows->at(0).line.has_value());
    EXPECT_EQ(rows->at(0).fields, nlohmann::json({{"A", "1"}}));
    // Opening a current file again changes nothing.
    ASSERT_TRUE(JobLog::open(path, nullptr).has_value());
    // Eleven old columns plus thirteen added make 24, also after the second opening.
    EXPECT_EQ(SideDb(path).number("SELECT COUNT(*) FROM pragma_table_info('printer_jobs')"), 24);
}

TEST_F(JobLogTest, WithAKeyOldPlainValuesAreSealedAndReadBackAlike) {
    SideDb(path).exec(kOldLayout);
    // Opening with a key is itself what seals the plain values the file already holds; nothing has
    // been inserted yet when the prefixes are checked.
    auto log = JobLog::open(path, test_key());
    ASSERT_TRUE(log.has_value()) << log.error().chain();
    SideDb side(path);
    for (const char* column : {"fields_json", "counter", "detail"})
        EXPECT_EQ(side.column(std::string("SELECT substr(") + column + ", 1, 5) FROM printer_jobs"),
                  std::vector<std::string>{"enc1:"})
            << column;
    ASSERT_TRUE((*log)->insert(entry()).has_value());
    auto rows = (*log)->query({}, true, 10);
    ASSERT_TRUE(rows.has_value());
    ASSERT_EQ(rows->size(), 2u);
    EXPECT_EQ(rows->at(0).fields, nlohmann::json({{"A", "1"}}));
    EXPECT_EQ(rows->at(0).counter, "42");
    EXPECT_EQ(rows->at(0).detail, "sent");
    // JSON objects compare by key, so this does not depend on the order in which entry() lists
    // them.
    EXPECT_EQ(rows->at(1).fields, nlohmann::json({{"A", "1"}, {"B", "2"}}));
    EXPECT_EQ(side.column("SELECT substr(fields_json, 1, 5) FROM printer_jobs WHERE id = 2"),
              std::vector<std::string>{"enc1:"});
    // Sealed rows keep the file from opening without the key.
    EXPECT_FALSE(JobLog::open(path, nullptr).has_value());
}

TEST_F(JobLogTest, WithoutAKeyValuesArePlainMaskedSortedAndTheDetailRedacted) {
    // Registered before the insert, because redaction can only replace values it knows at that
    // moment.
    secrets::register_secret_value("hunter2-secret");
    auto log = JobLog::open(path, nullptr);
    ASSERT_TRUE(log.has_value());
    auto e = entry();
    // A repeated name and a name that no field has must both be harmless: B is masked once and no
    // "missing" key appears in the stored text.
    e.mask = {"B", "missing", "B"};
    e.counter = "0007";
    e.detail = "login hunter2-secret refused";
    // SQLite integers are signed 64-bit, so the largest unsigned duration has to be stored as the
    // largest signed one, 9223372036854775807, and not wrap to -1.
    e.duration_ms = std::numeric_limits<std::uint64_t>::max();
    e.confirmation = driver::ConfirmLevel::acked;
    auto id = (*log)->insert(std::move(e));
    ASSERT_TRUE(id.has_value()) << id.error().chain();
    EXPECT_EQ(*id, 1);
    // Looks at the stored text directly, which shows that masking and redaction happened on insert
    // and are not just applied by the reader.
    SideDb side(path);
    EXPECT_EQ(side.column("SELECT fields_json FROM printer_jobs"), std::vector<std::string>{R"({"A":"1","B":"***"})"});
    EXPECT_EQ(side.column("SELECT counter FROM printer_jobs"), std::vector<std::string>{"0007"});
    EXPECT_EQ(side.column("SELECT detail FROM printer_jobs"), std::vector<std::string>{"login *** refused"});
    EXPECT_EQ(side.column("SELECT duration_ms FROM printer_jobs"), std::vector<std::string>{"9223372036854775807"});
    EXPECT_EQ(side.column("SELECT confirmation || '/' || ifnull(scanned_code, 'null') FROM printer_jobs"),
              std::vector<std::string>{"acked/null"});
    // Taken out again so that later tests in the same process do not have this text redacted.
    secrets::unregister_secret_value("hunter2-secret");

    // Without fields the column still has to hold an object, since it is NOT NULL and the reader
    // parses it as JSON.
    auto empty = entry();
    empty.fields.clear();
    ASSERT_TRUE((*log)->insert(std::move(empty)).has_value());
    EXPECT_EQ(side.column("SELECT fields_json FROM printer_jobs WHERE id = 2"), std::vector<std::string>{"{}"});
}

// A counter or detail written without a key that starts like a sealed value
// reads back as written, and the file opens again, without a key and with
// one (whose sweep seals the text itself).
TEST_F(JobLogTest, PlainTextsThatLookSealedReadBackAsWritten) {
    // These range from a text with several parts after the prefix, through the bare prefix and one
    // in capitals, to a plain number that needs no special care.
    const char* const texts[] = {"enc1:abcd:AAAA", "enc1:", "enc1:-:x", "ENC1:x", "12"};
    for (const char* text : texts) {
        SCOPED_TRACE(text);
        // A directory per text, so each round starts from an empty file and the single-row check
        // holds.
        TempDir here;
        const std::string file = (here / "printer_jobs.db").string();
        {
            // The inner scope closes the log before the file is opened again with other keys.
            auto log = JobLog::open(file, nullptr);
            ASSERT_TRUE(log.has_value()) << log.error().chain();
            auto e = entry();
            e.counter = text;
            e.detail = text;
            ASSERT_TRUE((*log)->insert(std::move(e)).has_value());
        }
        // The order matters: first without a key, then with one, which seals the row, then with
        // the same key again, which must recognise the row as sealed and not seal it a second
        // time.
        for (const auto& key : {secrets::MasterKeyRef{}, test_key(), test_key()}) {
            auto log = JobLog::open(file, key);
            ASSERT_TRUE(log.has_value()) << log.error().chain();
            auto rows = (*log)->query({}, true, 10);
            ASSERT_TRUE(rows.has_value());
            ASSERT_EQ(rows->size(), 1u);
            EXPECT_EQ(rows->at(0).counter, text);
            EXPECT_EQ(rows->at(0).detail, text);
        }
    }
}

// Covers two failures that must not fail the query: fields that are not JSON, read as null, and a
// detail sealed under another key, read as empty with a log line.
TEST_F(JobLogTest, AValueThatDoesNotOpenReadsEmptyWithOneErrorLine) {
    ASSERT_TRUE(JobLog::open(path, nullptr).has_value());
    SideDb(path).exec(
        "INSERT INTO printer_jobs (ts, printer_id, source, fields_json, status, detail, duration_ms) VALUES "
        "('2026-01-01T00:00:00.000Z', 'p1', 'api', 'not json', 'ok', 'd', 1)");
    auto log = JobLog::open(path, nullptr);
    ASSERT_TRUE(log.has_value());
    auto rows = (*log)->query({}, false, 10);
    ASSERT_TRUE(rows.has_value());
    EXPECT_TRUE(rows->at(0).fields.is_null());
    // The insert left counter NULL, which has to stay absent and not turn into an empty string.
    EXPECT_FALSE(rows->at(0).counter.has_value());

    // A value sealed under another key cannot be opened: logged, read as empty.
    auto other = secrets::testing::key_from("another master key of enough length");
    // Sealed with the detail's own label, so the key is the only thing that does not match.
    const std::string sealed = secrets::seal_text(other->data_key, other->key_id, kDetailLabel, "x");
    SideDb(path).exec("UPDATE printer_jobs SET detail = '" + sealed + "'");
    // Started just before the second read, so only lines from that read are captured.
    core::test_support::LogCapture capture("kelm_loom::printer::joblog");
    rows = (*log)->query({}, false, 10);
    ASSERT_TRUE(rows.has_value());
    EXPECT_EQ(rows->at(0).detail, "");
    // The fields are still not JSON in this read, so the single line also shows that a parse
    // failure logs nothing; only the value that could not be opened does.
    ASSERT_EQ(capture.lines().size(), 1u);
    EXPECT_NE(capture.lines().at(0).find("printer job log: "), std::string::npos);
}

// A long read is taken a page at a time; what it gives is what one read
// would, in either order, with and without a filter, up to the limit.
TEST_F(JobLogTest, ALongReadGivesEveryRowInOrderAcrossPages) {
    auto log = JobLog::open(path, nullptr);
    ASSERT_TRUE(log.has_value());
    // Gives ids 1 to 2500 in a new table, with odd and even ids under different printers. That is
    // two full pages and a half for the whole table, and one page and a quarter for a single
    // printer.
    SideDb(path).exec(
        "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 2500) "
        "INSERT INTO printer_jobs (ts, printer_id, source, fields_json, status, detail, duration_ms) "
        "SELECT '2026-01-01T00:00:00.000Z', CASE WHEN i % 2 = 0 THEN 'even' ELSE 'odd' END, 'api', '{}', 'ok', "
        "'sent', 1 FROM n");
    const auto ids = [](const std::vector<JobRecord>& rows) {
        std::vector<std::int64_t> out;
        for (const auto& r : rows) out.push_back(r.id);
        return out;
    };
    // Lists count ids starting at from, so range(2500, -2, 1000) runs 2500, 2498 and so on down to
    // 502.
    const auto range = [](std::int64_t from, std::int64_t step, std::size_t count) {
        std::vector<std::int64_t> out;
        for (std::size_t i = 0; i < count; ++i) out.push_back(from + step * static_cast<std::int64_t>(i));
        return out;
    };
    JobLogQuery even;
    even.printer_id = "even";
    // Together the cases cover the ways a read can end: a short last page (1000, 1000, 500), a
    // page cut by the limit (1000, 1000, 100), a second page that carries a filter as well as the
    // last id, and a limit met exactly after one page.
    const struct {
        const char* name;
        JobLogQuery filter;
        bool ascending;
        std::int64_t limit;
        std::vector<std::int64_t> expected;
    } cases[] = {
        {"all, oldest first", {}, true, 5000, range(1, 1, 2500)},
        {"all, newest first, cut", {}, false, 2100, range(2500, -1, 2100)},
        {"filtered, oldest first", even, true, 5000, range(2, 2, 1250)},
        {"filtered, newest first, a page exactly", even, false, 1000, range(2500, -2, 1000)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto rows = (*log)->query(c.filter, c.ascending, c.limit);
        ASSERT_TRUE(rows.has_value()) << rows.error().chain();
        EXPECT_EQ(ids(*rows), c.expected);
    }
    // Rows of a megabyte of fields each end a hold early, not the read.
    SideDb(path).exec(
        "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 10) "
        "INSERT INTO printer_jobs (ts, printer_id, source, fields_json, status, detail, duration_ms) "
        "SELECT '2026-01-01T00:00:00.000Z', 'odd', 'api', '{\"f\":\"' || hex(zeroblob(524288)) || '\"}', 'ok', "
        "'sent', 1 FROM n");
    for (const bool ascending : {true, false}) {
        SCOPED_TRACE(ascending ? "large rows, oldest first" : "large rows, newest first");
        auto rows = (*log)->query({}, ascending, 5000);
        ASSERT_TRUE(rows.has_value()) << rows.error().chain();
        // A hold that ends early has fewer rows than its page. If the read took that for the end
        // of the table, ids would be missing here.
        EXPECT_EQ(ids(*rows), ascending ? range(1, 1, 2510) : range(2510, -1, 2510));
    }
}

TEST_F(JobLogTest, ARowOfTheWrongKindFailsTheWholeQuery) {
    ASSERT_TRUE(JobLog::open(path, nullptr).has_value());
    // SQLite keeps 'slow' as text even in an INTEGER column because it cannot be converted. The
    // first row is sound, so the failure shows that no partial result is returned.
    SideDb(path).exec(
        "INSERT INTO printer_jobs (ts, printer_id, source, fields_json, status, detail, duration_ms) VALUES "
        "('t', 'p1', 'api', '{}', 'ok', 'd', 1), ('t', 'p1', 'api', '{}', 'ok', 'd', 'slow')");
    auto log = JobLog::open(path, nullptr);
    auto rows = (*log)->query({}, true, 10);
    ASSERT_FALSE(rows.has_value());
    // Index 10 is the position of duration_ms in the select list, which counts from 0.
    EXPECT_EQ(rows.error().message, "Invalid column type Text at index: 10, name: duration_ms");
}

TEST_F(JobLogTest, TextThatIsNotUtf8FailsTheWholeQuery) {
    ASSERT_TRUE(JobLog::open(path, nullptr).has_value());
    // The byte E9 alone is not valid UTF-8, as it announces two more bytes that never come. The
    // cast marks it as text without checking, so the column has the right kind and only the UTF-8
    // check can catch it.
    SideDb(path).exec(
        "INSERT INTO printer_jobs (ts, printer_id, source, fields_json, status, detail, duration_ms, lot) VALUES "
        "('t', 'p1', 'api', '{}', 'ok', 'd', 1, 'L1'), ('t', 'p1', 'api', '{}', 'ok', 'd', 1, CAST(x'E9' AS TEXT))");
    auto log = JobLog::open(path, nullptr);
    auto rows = (*log)->query({}, true, 10);
    ASSERT_FALSE(rows.has_value());
    EXPECT_EQ(rows.error().message, "Invalid UTF-8 text at index: 14, name: lot");
}

TEST(JobQueryFilter, ConditionsComeInTheirOrderNumberedFromOne) {
    EXPECT_EQ(job_query_filter({}).sql, "");
    JobLogQuery q;
    // Set in a different order from the expected SQL, since the function decides the order and not
    // the caller.
    q.verify_state = "pending";
    q.printer_id = "p1";
    q.lot_or_batch = "L1";
    q.before_id = 90;
    q.since = "2026-01-01T00:00:00.000Z";
    q.has_code = true;
    // The limit is no condition, so neither the SQL nor the parameters below mention it.
    q.limit = 5;
    const auto f = job_query_filter(q);
    EXPECT_EQ(f.sql,
              " WHERE printer_id = ?1 AND verify_state = ?2 AND (lot = ?3 OR batch = ?3) AND id < ?4 AND ts >= ?5 "
              "AND code IS NOT NULL AND code <> ''");
    // Six conditions but five values, because has_code binds nothing. The lot value sits at index
    // 2, which is ?3, although the SQL names it twice.
    ASSERT_EQ(f.params.size(), 5u);
    EXPECT_EQ(std::get<std::string>(f.params[2]), "L1");
    EXPECT_EQ(std::get<std::int64_t>(f.params[3]), 90);
}

// Fifteen members are set and fourteen values bound: lot_or_batch needs one value for its two
// columns, and has_code needs none.
TEST(JobQueryFilter, EveryFieldSetGivesTheFullTableInOrder) {
    JobLogQuery q;
    q.printer_id = "P";
    q.line = "L";
    q.order_ref = "O";
    q.batch = "B";
    q.lot = "LOT";
    q.product = "PR";
    q.code = "C";
    q.status = "ok";
    q.verify_state = "verified";
    q.lot_or_batch = "K";
    q.invocation_id = 7;
    q.before_id = 9;
    q.since = "F";
    q.until = "T";
    q.has_code = true;
    const auto f = job_query_filter(q);
    EXPECT_EQ(f.sql,
              " WHERE printer_id = ?1 AND line = ?2 AND order_ref = ?3 AND batch = ?4 AND lot = ?5 AND product = ?6 "
              "AND code = ?7 AND status = ?8 AND verify_state = ?9 AND (lot = ?10 OR batch = ?10) "
              "AND invocation_id = ?11 AND id < ?12 AND ts >= ?13 AND ts < ?14 AND code IS NOT NULL AND code <> ''");
    using P = std::variant<std::string, std::int64_t>;
    EXPECT_EQ(f.params, (std::vector<P>{P("P"), P("L"), P("O"), P("B"), P("LOT"), P("PR"), P("C"), P("ok"),
                                        P("verified"), P("K"), P(std::int64_t{7}), P(std::int64_t{9}), P("F"),
                                        P("T")}));
}

TEST_F(JobLogTest, QueryFiltersAndOrdersByIdBothWays) {
    auto log = JobLog::open(path, nullptr);
    // The ids are 1, 2 and 3 in turn, so p1 owns 1 and 3.
    for (const char* p : {"p1", "p2", "p1"}) ASSERT_TRUE((*log)->insert(entry(p)).has_value());
    JobLogQuery q;
    q.printer_id = "p1";
    auto desc = (*log)->query(q, false, 10);
    ASSERT_EQ(desc->size(), 2u);
    EXPECT_EQ(desc->at(0).id, 3);
    // With a limit of 1 the oldest match is returned, so the limit cuts after the ordering.
    auto asc = (*log)->query(q, true, 1);
    ASSERT_EQ(asc->size(), 1u);
    EXPECT_EQ(asc->at(0).id, 1);
}

TEST_F(JobLogTest, KnowsWhichInvocationsCanHaveJobsAcrossReopening) {
    auto log = JobLog::open(path, nullptr);
    ASSERT_TRUE(log.has_value());
    // An empty file holds no invocation at all.
    EXPECT_FALSE((*log)->may_hold_invocation(1));
    auto with_invocation = [](std::int64_t id) {
        JobLogEntry e = entry();
        e.invocation_id = id;
        return e;
    };
    // The higher id goes in first, so the later insert of 40 must not lower the bound the log
    // keeps.
    ASSERT_TRUE((*log)->insert(with_invocation(50)).has_value());
    ASSERT_TRUE((*log)->insert(with_invocation(40)).has_value());
    // Jobs without an invocation do not count.
    ASSERT_TRUE((*log)->insert(entry()).has_value());
    const struct {
        std::int64_t invocation;
        bool may_hold;
    } cases[] = {{40, true}, {45, true}, {50, true}, {51, false}};
    // No job has invocation 45, yet the answer is true: the check is against a bound, not a
    // lookup. Only false is firm, as for 51, which lies above everything inserted.
    for (const auto& c : cases) EXPECT_EQ((*log)->may_hold_invocation(c.invocation), c.may_hold) << c.invocation;
    // A reopened file remembers what it holds.
    log->reset();
    auto reopened = JobLog::open(path, nullptr);
    ASSERT_TRUE(reopened.has_value());
    for (const auto& c : cases)
        EXPECT_EQ((*reopened)->may_hold_invocation(c.invocation), c.may_hold) << c.invocation;
}

// Prune with a fixed "now" so the cutoff is exact.
class JobLogPruneTest : public JobLogTest {
protected:
    // Counting back from 1 June, 31 days of May, 30 of April and 29 of March make 90, which gives
    // 3 March at the same time of day.
    core::Instant now = core::parse_rfc3339_lenient("2026-06-01T12:00:00.000Z").value();
    std::string cutoff = "2026-03-03T12:00:00.000Z";  // now minus 90 days
};

TEST_F(JobLogPruneTest, RowsBeforeTheCutoffGoButTheCutoffItselfStays) {
    auto log = JobLog::open(path, nullptr);
    ASSERT_TRUE(log.has_value());
    SideDb side(path);
    // One job is a millisecond before the cutoff and the other exactly on it, so a comparison that
    // is off by equality shows up.
    side.exec(
        "INSERT INTO printer_jobs (ts, printer_id, source, fields_json, status, detail, duration_ms) VALUES "
        "('2026-03-03T11:59:59.999Z', 'p1', 'api', '{}', 'ok', '', 1),"
        "('" +
        cutoff + "', 'p1', 'api', '{}', 'ok', '', 1)");
    side.exec(
        "INSERT INTO scans (ts, code, result) VALUES ('2026-01-01T00:00:00.000Z', 'c', 'unexpected'),"
        "('" +
        cutoff + "', 'c', 'verified')");
    auto removed = (*log)->prune(90, now);
    ASSERT_TRUE(removed.has_value()) << removed.error().chain();
    // An old scan was removed as well, but the count covers jobs only.
    EXPECT_EQ(*removed, 1u);
    EXPECT_EQ(side.column("SELECT ts FROM printer_jobs"), std::vector<std::string>{cutoff});
    EXPECT_EQ(side.column("SELECT result FROM scans"), std::vector<std::string>{"verified"});
    // An empty run removes nothing.
    EXPECT_EQ((*log)->prune(90, now).value(), 0u);
}

// The newest event is a printer's current state, so pruning it by age would make a quiet printer
// vanish from latest_events.
TEST_F(JobLogPruneTest, EachPrintersNewestEventStaysHoweverOld) {
    auto log = JobLog::open(path, nullptr);
    SideDb side(path);
    // Both events of "old" are past the cutoff and the later one must survive. For "busy" the old
    // event may go, since a younger one exists.
    side.exec(
        "INSERT INTO printer_events (ts, printer_id, state) VALUES "
        "('2025-01-01T00:00:00.000Z', 'old', 'up'), ('2025-01-02T00:00:00.000Z', 'old', 'down'),"
        "('2025-01-01T00:00:00.000Z', 'busy', 'up'), ('2026-05-01T00:00:00.000Z', 'busy', 'fault')");
    // Removing only events and scans counts nothing.
    EXPECT_EQ((*log)->prune(90, now).value(), 0u);
    EXPECT_EQ(side.column("SELECT printer_id || ':' || state FROM printer_events ORDER BY id"),
              (std::vector<std::string>{"old:down", "busy:fault"}));
    // Both printers are still reported after the prune, each with its one remaining event.
    auto latest = (*log)->latest_events();
    ASSERT_TRUE(latest.has_value());
    ASSERT_EQ(latest->size(), 2u);
}

// Age and cap work in one run. Ids 1 to 3 are too old; of the 200,005 that remain, the five
// oldest, ids 4 to 8, are over the cap. That makes 8 removed, with id 9 as the lowest left.
TEST_F(JobLogPruneTest, OnlyTheNewestCapJobsStayAndTheRestAreCounted) {
    auto log = JobLog::open(path, nullptr);
    SideDb side(path);
    // 200,005 young jobs and 3 old ones first in id order.
    side.exec(
        "INSERT INTO printer_jobs (ts, printer_id, source, fields_json, status, detail, duration_ms) "
        "SELECT '2025-01-01T00:00:00.000Z', 'p', 'api', '{}', 'ok', '', 1 FROM (SELECT 1 UNION ALL SELECT 2 UNION ALL "
        "SELECT 3)");
    // A single recursive statement, as inserting this many rows one by one through the log would
    // be slow.
    side.exec(
        "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 200005) "
        "INSERT INTO printer_jobs (ts, printer_id, source, fields_json, status, detail, duration_ms) "
        "SELECT '2026-05-01T00:00:00.000Z', 'p', 'api', '{}', 'ok', '', i FROM n");
    auto removed = (*log)->prune(90, now);
    ASSERT_TRUE(removed.has_value()) << removed.error().chain();
    EXPECT_EQ(*removed, 8u);
    EXPECT_EQ(side.number("SELECT COUNT(*) FROM printer_jobs"), kJobRowCap);
    EXPECT_EQ(side.number("SELECT MIN(id) FROM printer_jobs"), 9);
}

// The first verdict stands. A later one on the same job reports false, meaning nothing changed,
// and is not an error.
TEST_F(JobLogTest, VerdictChangesOnlyAPendingJob) {
    auto log = JobLog::open(path, nullptr);
    auto e = entry();
    e.verify_state = "pending";
    const auto id = (*log)->insert(std::move(e)).value();
    EXPECT_TRUE((*log)->set_verify_state(id, "unverified", "missed", "scan", std::nullopt).value());
    EXPECT_FALSE((*log)->set_verify_state(id, "verified", std::nullopt, "scan", "C1").value());
    auto rows = (*log)->query({}, true, 1).value();
    EXPECT_EQ(rows.at(0).verify_state, "unverified");
    EXPECT_EQ(rows.at(0).verify_reason, "missed");
    EXPECT_EQ(rows.at(0).verify_method, "scan");
}

// Runs each stored state against the same "verified" verdict. Only the pending rows change, and a
// verdict that names no method leaves the stored one in place.
TEST_F(JobLogTest, AVerdictNeedsAPendingJobAndKeepsTheMethodUnlessGiven) {
    auto log = JobLog::open(path, nullptr).value();
    struct Case {
        const char* stored_state;
        std::optional<std::string> method;  // as passed
        bool changed;
        std::string state, method_after;
    };
    const Case cases[] = {
        {"pending", std::nullopt, true, "verified", "scan"},
        {"pending", "printer", true, "verified", "printer"},
        {"none", "scan", false, "none", "scan"},
        {"verified", "scan", false, "verified", "scan"},
        {"unverified", "scan", false, "unverified", "scan"},
    };
    // Each case adds a row of its own to the same file and reads back just the newest, so rows
    // from earlier cases do not matter.
    for (const auto& c : cases) {
        auto e = entry();
        e.verify_state = c.stored_state;
        e.verify_method = "scan";
        const auto id = log->insert(std::move(e)).value();
        auto r = log->set_verify_state(id, "verified", std::nullopt, c.method, std::nullopt);
        ASSERT_TRUE(r.has_value()) << r.error().chain();
        EXPECT_EQ(*r, c.changed) << c.stored_state;
        JobLogQuery q;
        auto rows = log->query(q, false, 1).value();
        EXPECT_EQ(rows.at(0).verify_state, c.state) << c.stored_state;
        EXPECT_EQ(rows.at(0).verify_method, c.method_after) << c.stored_state;
        EXPECT_EQ(rows.at(0).scanned_code, std::nullopt);
        // The time of the verdict is set only when the verdict took effect, so a refused one
        // leaves no trace in the row.
        EXPECT_EQ(rows.at(0).verify_at.has_value(), c.changed);
    }
}

// The arguments run code, printer, line, scanner, result, job, which is not the column order. The
// two expected strings would show a swapped pair: the second must read cam, p1, L1, C2.
TEST_F(JobLogTest, ScansAreJournaledWithNullsForWhatTheyDoNotName) {
    auto log = JobLog::open(path, nullptr).value();
    ASSERT_TRUE(log->journal_scan("C1", std::nullopt, std::nullopt, std::nullopt, "unexpected", std::nullopt));
    // No job 7 exists in this file, so the journal takes the job id as given.
    ASSERT_TRUE(log->journal_scan("C2", "p1", "L1", "cam", "verified", 7));
    SideDb side(path);
    EXPECT_EQ(side.column("SELECT COALESCE(scanner, '-') || COALESCE(printer_id, '-') || COALESCE(line, '-') || code "
                          "|| result || COALESCE(job_id, '-') FROM scans ORDER BY id"),
              (std::vector<std::string>{"---C1unexpected-", "camp1L1C2verified7"}));
    // The timestamp is made by the log, so only its length can be checked: a form such as
    // 2026-01-01T00:00:00.000Z has 24 characters.
    EXPECT_EQ(side.column("SELECT length(ts) FROM scans"), (std::vector<std::string>{"24", "24"}));
}

TEST_F(JobLogTest, AQueryOfPrinterEventsGivesTheRowOrADistinctNoRows) {
    auto log = JobLog::open(path, nullptr).value();
    ASSERT_TRUE(log->record_event("2026-01-01T00:00:00.000Z", "p1", "L1", "down", "cable").has_value());
    ASSERT_TRUE(log->record_event("2026-01-01T00:00:01.000Z", "p1", "L1", "up", "job ok").has_value());
    const std::string sql =
        "SELECT id, ts, printer_id, line, state, reason FROM printer_events WHERE printer_id = ?1 "
        "ORDER BY id DESC LIMIT 1";
    // The query runs on a connection the caller holds, so the three reads below share one hold.
    const auto held = log->hold();
    auto last = query_printer_events(held, sql, {std::string("p1")});
    ASSERT_TRUE(last.has_value()) << last.error().chain();
    EXPECT_EQ(last->ts, "2026-01-01T00:00:01.000Z");
    EXPECT_EQ(last->state, "up");
    EXPECT_EQ(last->line, "L1");
    // No match is reported as an error value, so callers have to ask is_no_printer_event before
    // treating it as a failure.
    auto none = query_printer_events(held, sql, {std::string("p2")});
    ASSERT_FALSE(none.has_value());
    EXPECT_TRUE(is_no_printer_event(none.error()));
    // A statement that cannot be prepared must not pass for "no event", or a broken query would
    // look like a printer without history.
    auto broken = query_printer_events(held, "SELECT nothing FROM nowhere", {});
    ASSERT_FALSE(broken.has_value());
    EXPECT_FALSE(is_no_printer_event(broken.error()));
}

TEST_F(JobLogTest, AFileThatCannotBeOpenedNamesThePath) {
    // SQLite creates a missing file but not a missing directory, so this cannot be opened.
    const std::string bad = (dir / "missing-dir" / "printer_jobs.db").string();
    auto log = JobLog::open(bad, nullptr);
    ASSERT_FALSE(log.has_value());
    EXPECT_EQ(log.error().message, "Failed to open printer job log " + bad);
    // The message names the path and the underlying reason is kept among the causes.
    EXPECT_FALSE(log.error().causes.empty());
}

}  // namespace
}  // namespace kelm::printer

namespace kelm::printer {
namespace {

// Plants rows for the lot summaries with chosen times, states and missing values. A null pointer
// becomes SQL NULL while "" stays an empty string, because the grouping has to treat the two
// alike. The log must have been opened first, since that is what creates the table.
class LotQueryTest : public JobLogTest {
protected:
    void add(const char* ts, const char* printer, const char* lot, const char* batch, const char* product,
             const char* status, const char* verify) {
        auto q = [](const char* v) { return v ? "'" + std::string(v) + "'" : std::string("NULL"); };
        db::testing::SideDb(path).exec(
            "INSERT INTO printer_jobs (ts, printer_id, source, fields_json, status, detail, duration_ms, line, lot, "
            "batch, product, verify_state) VALUES (" +
            q(ts) + ", " + q(printer) + ", 'api', '{}', " + q(status) + ", '', 1, 'L1', " + q(lot) + ", " + q(batch) +
            ", " + q(product) + ", " + q(verify) + ")");
    }
};

TEST_F(LotQueryTest, GroupsByLotOrElseBatchNewestFirstWithTheirCounts) {
    auto log = JobLog::open(path, nullptr).value();
    // Has both a lot and a batch, and must count under the lot only, so no group "B1" may appear.
    add("2026-01-01T00:00:00.000Z", "p1", "LOT-A", "B1", "P2", "ok", "verified");
    add("2026-01-02T00:00:00.000Z", "p2", "LOT-A", nullptr, "P10", "timeout", "none");
    // The empty lot has to fall back to the batch, and the job of the next day, with neither, must
    // not show up in any group.
    add("2026-01-03T00:00:00.000Z", "p1", "", "B9", nullptr, "ok", "pending");
    add("2026-01-04T00:00:00.000Z", "p1", "", "", "P1", "ok", "none");
    add("2026-01-05T00:00:00.000Z", "p1", "LOT-A", nullptr, nullptr, "ok", "unverified");
    auto lots = log->lot_summaries(std::nullopt, std::nullopt, std::nullopt, 100);
    ASSERT_TRUE(lots.has_value()) << lots.error().chain();
    ASSERT_EQ(lots->size(), 2u);
    // The three jobs have ids 1, 2 and 5, and id 5 puts this lot ahead of B9. The timeout is the
    // one failure, two different printers took part, and the product is "P10" because it sorts
    // before "P2" as text.
    EXPECT_EQ(lots->at(0), (LotSummary{"LOT-A", "P10", "2026-01-01T00:00:00.000Z", "2026-01-05T00:00:00.000Z", 2,
                                       JobCounts{3, 2, 1, 1, 1, 0}}));
    EXPECT_EQ(lots->at(1).lot, "B9");
    EXPECT_FALSE(lots->at(1).product.has_value());
    EXPECT_EQ(lots->at(1).counts.pending, 1u);
    // A limit of 0 still gives the newest lot.
    EXPECT_EQ(log->lot_summaries(std::nullopt, std::nullopt, std::nullopt, 0)->size(), 1u);
    // The lower bound is in, the upper bound is out.
    auto window = log->lot_summaries("L1", "2026-01-03T00:00:00.000Z", "2026-01-05T00:00:00.000Z", 100).value();
    // The jobs of the 3rd and 4th are inside the window, and the second of them has neither lot
    // nor batch. The job of the 5th sits exactly on the upper bound, so LOT-A is missing
    // altogether.
    ASSERT_EQ(window.size(), 1u);
    EXPECT_EQ(window[0].lot, "B9");
    // All the rows were added under L1, so another line gives an empty list and not an error.
    EXPECT_TRUE(log->lot_summaries("L2", std::nullopt, std::nullopt, 100)->empty());
}

}  // namespace
}  // namespace kelm::printer
