/*
 * Runs the connector ledger against real SQLite files in a temporary directory per test, and once
 * in memory. Writes go through the ledger, while a second connection to the same `connectors.db`
 * checks the stored rows, plants old ones or breaks the tables under the open ledger. Update times
 * have millisecond resolution, so tests that compare them sleep 2 ms between writes to make the
 * later one strictly greater. The tests cover schema and pruning at open, file versions, seen
 * mails, failure handling and the in-memory fallback.
 */
#include "flow/conn_ledger/conn_ledger.hpp"

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "core/log_capture_test_support.hpp"
#include "secrets/secrets_test_support.hpp"

namespace kelm::pipeline::conn_ledger {
namespace {

namespace fs = std::filesystem;
using core::test_support::LogCapture;
using secrets::testing::TempDir;

constexpr std::int64_t kDayMs = 86'400'000;

// Wall-clock milliseconds since the Unix epoch, the scale the `updated_ms` columns are compared
// on.
std::int64_t now_ms() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// Opens a connection of its own, so what it reads has really reached the file rather than only the
// ledger's connection.
std::shared_ptr<db::Connection> connect(const fs::path& file) {
    return db::Connection::open(file.string()).value();
}

// Collects the first column of each result row as text. The connection's lock is held until the
// last row is read.
std::vector<std::string> texts(db::Connection& connection, const std::string& sql) {
    auto held = connection.lock().value();
    auto st = held.prepare(sql).value();
    std::vector<std::string> out;
    while (st.step().value()) out.push_back(st.text(0));
    return out;
}

TEST(ConnLedgerOpen, ANewFileGetsBothTablesWithoutRowIds) {
    TempDir dir;
    auto ledger = ConnLedger::open_file(dir.path());
    ASSERT_TRUE(ledger) << ledger.error().chain();
    auto check = connect(dir / "connectors.db");
    // SQLite keeps the CREATE text without `IF NOT EXISTS`, so the comparison is with the plain
    // statements. Ordering by rowid gives the order of creation.
    EXPECT_EQ(texts(*check, "SELECT sql FROM sqlite_master WHERE name NOT LIKE 'sqlite_%' ORDER BY rowid"),
              (std::vector<std::string>{
                  "CREATE TABLE sftp_files (source TEXT NOT NULL, path TEXT NOT NULL, size INTEGER NOT NULL, mtime "
                  "INTEGER NOT NULL, state TEXT NOT NULL, rows INTEGER NOT NULL DEFAULT 0, attempts INTEGER NOT NULL "
                  "DEFAULT 0, error TEXT, updated_ms INTEGER NOT NULL, PRIMARY KEY (source, path, size, mtime)) "
                  "WITHOUT ROWID",
                  "CREATE TABLE imap_seen (source TEXT NOT NULL, mailbox TEXT NOT NULL, uidvalidity INTEGER NOT "
                  "NULL, uid INTEGER NOT NULL, updated_ms INTEGER NOT NULL, PRIMARY KEY (source, mailbox, "
                  "uidvalidity, uid)) WITHOUT ROWID"}));
    // WAL mode is stored in the database file, so a connection that never asked for it reports it
    // too.
    EXPECT_EQ(texts(*check, "PRAGMA journal_mode"), std::vector<std::string>{"wal"});
}

// Rows of every age and state written behind the ledger's back, then the
// file opened again: only "done" files and mails past 400 days go.
TEST(ConnLedgerOpen, ForgetsOnlyFinishedFilesAndMailsOlderThan400Days) {
    TempDir dir;
    // This first open only creates the tables; the ledger is dropped at once.
    ASSERT_TRUE(ConnLedger::open_file(dir.path()));
    {
        // The block ends the lock and this connection before the ledger is opened again.
        auto raw = connect(dir / "connectors.db");
        auto held = raw->lock().value();
        // One base time for all ages. The limit is 34,560,000,000 ms; 399 days is 34,473,600,000
        // and 401 days is 34,646,400,000, so the time the test itself takes cannot move a row
        // across it.
        const std::int64_t now = now_ms();
        struct Row {
            std::string path, state;
            std::int64_t age_days;
        };
        for (const Row& r : std::vector<Row>{{"/done-401", "done", 401},
                                             {"/done-399", "done", 399},
                                             {"/pending-401", "pending", 401},
                                             {"/failed-900", "failed", 900},
                                             {"/done-new", "done", 0}}) {
            // `rows` and `attempts` are left to their default of 0. Source, size and mtime are the
            // same throughout, so the path alone keeps the primary keys apart.
            auto st = held.prepare(
                              "INSERT INTO sftp_files (source, path, size, mtime, state, updated_ms) VALUES "
                              "('in', ?1, 1, 1, ?2, ?3)")
                          .value();
            ASSERT_TRUE(st.bind(1, r.path).bind(2, r.state).bind(3, now - r.age_days * kDayMs).run());
        }
        // The age is also stored as the uid, so the surviving row tells its own age.
        for (auto [mailbox, age] :
             std::vector<std::pair<std::string, std::int64_t>>{{"INBOX", 401}, {"Archive", 401}, {"INBOX", 399}}) {
            auto st = held.prepare("INSERT INTO imap_seen VALUES ('m', ?1, 7, ?2, ?3)").value();
            ASSERT_TRUE(st.bind(1, mailbox).bind(2, age).bind(3, now - age * kDayMs).run());
        }
    }
    // The prune runs inside this open, before anything is read back.
    auto ledger = ConnLedger::open_file(dir.path());
    ASSERT_TRUE(ledger) << ledger.error().chain();
    auto check = connect(dir / "connectors.db");
    EXPECT_EQ(texts(*check, "SELECT path FROM sftp_files ORDER BY path"),
              (std::vector<std::string>{"/done-399", "/done-new", "/failed-900", "/pending-401"}));
    EXPECT_EQ(texts(*check, "SELECT mailbox || '/' || uid FROM imap_seen"), std::vector<std::string>{"INBOX/399"});
}

TEST(ConnLedgerOpen, ASchemaFailureReturnsSqlitesTextAndClosesTheConnection) {
    TempDir dir;
    auto connection = connect(dir / "connectors.db");
    // With `query_only` on, SQLite refuses writes on this connection. The file is new, so the
    // schema has tables to create and must fail.
    ASSERT_TRUE(connection->lock().value().exec("PRAGMA query_only = 1"));
    // A weak pointer does not keep the connection alive. The only strong one is moved into `open`,
    // so expiry shows that neither the ledger nor the returned error still holds it.
    std::weak_ptr<db::Connection> watch = connection;
    auto ledger = ConnLedger::open(std::move(connection));
    ASSERT_FALSE(ledger);
    EXPECT_EQ(ledger.error().chain(), "attempt to write a readonly database");
    EXPECT_TRUE(watch.expired());
}

TEST(ConnLedgerFiles, OneRowPerVersionUpdatedInPlace) {
    TempDir dir;
    auto ledger = ConnLedger::open_file(dir.path()).value();
    ledger->record_sftp_file("in", "/in/a.csv", 10, 100, kFilePending, 0, 1, "read failed");
    // Taken after the first write, so a later `updated_ms` can only come from the second.
    const std::int64_t before = now_ms();
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
    ledger->record_sftp_file("in", "/in/a.csv", 10, 100, kFileDone, 3, 2, std::nullopt);
    // The same path rewritten is another version beside the first.
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
    // Only the size differs, 12 instead of 10, which is enough for a new key.
    ledger->record_sftp_file("in", "/in/a.csv", 12, 100, kFileFailed, 0, 1, "not UTF-8");
    ledger->record_sftp_file("other", "/in/a.csv", 10, 100, kFileDone, 1, 1, std::nullopt);

    auto row = ledger->sftp_file("in", "/in/a.csv", 10, 100);
    ASSERT_TRUE(row && *row) << (row ? "none" : row.error().chain());
    EXPECT_EQ((**row).state, "done");
    EXPECT_EQ((**row).rows, 3);
    EXPECT_EQ((**row).attempts, 2);
    // Recording without an error clears the earlier "read failed".
    EXPECT_EQ((**row).error, std::nullopt);
    EXPECT_GT((**row).updated_ms, before);
    // An unknown version is a successful lookup with no row, not an error.
    EXPECT_EQ(*ledger->sftp_file("in", "/in/a.csv", 10, 101), std::nullopt);

    auto listed = ledger->sftp_files("in", 10).value();
    ASSERT_EQ(listed.size(), 2u);
    // Newest first.
    EXPECT_EQ(listed[0].size, 12);
    EXPECT_EQ(listed[0].error, "not UTF-8");
    // Compares the whole row, so the listing and the single lookup must read the same columns
    // alike.
    EXPECT_EQ(listed[1], **row);
    EXPECT_EQ(ledger->sftp_files("in", 1).value().size(), 1u);
}

TEST(ConnLedgerFiles, AWrongColumnTypeIsNamed) {
    TempDir dir;
    auto ledger = ConnLedger::open_file(dir.path()).value();
    ledger->record_sftp_file("in", "/a", 1, 1, kFileDone, 1, 1, std::nullopt);
    // SQLite keeps 'x' as text even in an INTEGER column, because it cannot be converted. The
    // index in the message counts from 0: path, size, mtime, state, rows, attempts.
    ASSERT_TRUE(connect(dir / "connectors.db")->lock().value().exec("UPDATE sftp_files SET attempts = 'x'"));
    auto row = ledger->sftp_file("in", "/a", 1, 1);
    ASSERT_FALSE(row);
    EXPECT_EQ(row.error().chain(), "Invalid column type Text at index: 5, name: attempts");
}

TEST(ConnLedgerMail, SeenPerUidvalidityAndMarkedTwiceKeepsOneRow) {
    TempDir dir;
    auto ledger = ConnLedger::open_file(dir.path()).value();
    EXPECT_FALSE(ledger->imap_seen("m", "INBOX", 7, 42));
    ledger->mark_imap_seen("m", "INBOX", 7, 42);
    auto first = texts(*connect(dir / "connectors.db"), "SELECT updated_ms FROM imap_seen");
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
    ledger->mark_imap_seen("m", "INBOX", 7, 42);
    EXPECT_TRUE(ledger->imap_seen("m", "INBOX", 7, 42));
    // A uid identifies a mail only together with its mailbox's UIDVALIDITY, so the same uid under
    // 8 is another mail.
    EXPECT_FALSE(ledger->imap_seen("m", "INBOX", 8, 42));
    EXPECT_FALSE(ledger->imap_seen("m", "Archive", 7, 42));
    EXPECT_FALSE(ledger->imap_seen("n", "INBOX", 7, 42));
    auto second = texts(*connect(dir / "connectors.db"), "SELECT updated_ms FROM imap_seen");
    ASSERT_EQ(second.size(), 1u);
    // The second mark renews the time, so the 400 days count from the latest mark.
    EXPECT_GT(std::stoll(second[0]), std::stoll(first.at(0)));
}

// A write that fails is logged and the caller goes on; a failed lookup
// answers "not seen" silently.
TEST(ConnLedgerFailures, WritesWarnAndLookupsAnswerNotSeen) {
    TempDir dir;
    auto ledger = ConnLedger::open_file(dir.path()).value();
    // Dropped through another connection while the ledger stays open, so its next statements fail.
    ASSERT_TRUE(connect(dir / "connectors.db")->lock().value().exec("DROP TABLE sftp_files; DROP TABLE imap_seen"));
    LogCapture log{"kelm_loom::pipeline::conn_ledger"};
    ledger->record_sftp_file("in", "/a", 1, 1, kFileDone, 1, 1, std::nullopt);
    ledger->mark_imap_seen("m", "INBOX", 1, 1);
    // Made while the log is captured: the exact two lines expected below also prove that this
    // lookup logs nothing.
    EXPECT_FALSE(ledger->imap_seen("m", "INBOX", 1, 1));
    EXPECT_EQ(log.lines(), (std::vector<std::string>{"warning: connector ledger: no such table: sftp_files",
                                                     "warning: connector ledger: no such table: imap_seen"}));
}

TEST(ConnLedgerSlot, FallsBackToAWorkingInMemoryLedger) {
    // A local slot leaves the process-wide one untouched.
    core::StoreSlot<ConnLedger> slot(&ConnLedger::in_memory);
    auto ledger = slot.get().value();
    ledger->mark_imap_seen("m", "INBOX", 1, 1);
    EXPECT_TRUE(ledger->imap_seen("m", "INBOX", 1, 1));
    // The same pointer again: a fresh in-memory ledger per call would have forgotten the mark.
    EXPECT_EQ(slot.get().value(), ledger);
}

}  // namespace
}  // namespace kelm::pipeline::conn_ledger
