/*
 * Exercises the connection layer against a real database file in a fresh temporary directory for
 * each test. The fixture opens it with a table t and write-ahead logging, and the tests then check
 * error texts, binding and reading, statement reuse, rollback, and exclusion between threads and
 * between connections. Many steps sit in inner blocks because a Lock must be gone before count(),
 * or another lock() on the same connection, can go on.
 */
#include "db/connection.hpp"

#include <atomic>
#include <filesystem>
#include <random>
#include <optional>
#include <stdexcept>
#include <thread>

#include <gtest/gtest.h>

namespace kelm::db {
namespace {

class ConnectionTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The random number keeps test processes running at the same time out of each other's
        // directory.
        dir_ = std::filesystem::temp_directory_path() / ("kelm-db-test-" + std::to_string(std::random_device{}()));
        std::filesystem::create_directories(dir_);
        auto opened = Connection::open(path(),
                                       "CREATE TABLE t (id INTEGER PRIMARY KEY, v TEXT, n INTEGER);"
                                       "PRAGMA journal_mode=WAL;");
        ASSERT_TRUE(opened) << opened.error().chain();
        conn_ = std::move(*opened);
    }
    void TearDown() override {
        // Closes the database before its files are removed. The error_code overload keeps a failed
        // removal from throwing out of the teardown.
        conn_.reset();
        std::error_code ec;
        std::filesystem::remove_all(dir_, ec);
    }
    std::string path() const { return (dir_ / "test.db").string(); }

    // Takes the connection's lock itself, so the calling thread must not hold one: the mutex is
    // not recursive. The statement is declared after the lock and is therefore destroyed before
    // it.
    std::int64_t count() {
        auto lock = conn_->lock().value();
        auto s = lock.prepare("SELECT COUNT(*) FROM t").value();
        EXPECT_TRUE(s.step_row());
        return s.int64(0);
    }

    std::filesystem::path dir_;
    std::shared_ptr<Connection> conn_;
};

TEST_F(ConnectionTest, OpenFailuresNameThePathOrCarrySqlitesMessage) {
    // SQLite creates a missing file but not a missing parent directory, so this path fails in the
    // open call itself.
    const std::string missing = (dir_ / "missing" / "x.db").string();
    auto no_dir = Connection::open(missing);
    ASSERT_FALSE(no_dir);
    EXPECT_EQ(no_dir.error().message, "cannot open " + missing);
    EXPECT_EQ(no_dir.error().causes, std::vector<std::string>{"unable to open database file"});
    // A store may name the failure in its own words; the cause stays.
    auto named = Connection::open(missing, {}, "failed to open x db");
    ASSERT_FALSE(named);
    EXPECT_EQ(named.error().message, "failed to open x db");
    EXPECT_EQ(named.error().causes, std::vector<std::string>{"unable to open database file"});

    // Here the file opens and the schema fails, so the message is SQLite's own, with no "cannot
    // open" text around it and no cause beneath.
    auto bad_schema = Connection::open((dir_ / "other.db").string(), "CREATE TABLE broken (");
    ASSERT_FALSE(bad_schema);
    EXPECT_EQ(bad_schema.error().message, "incomplete input");
    EXPECT_TRUE(bad_schema.error().causes.empty());

    // The schema's journal mode holds.
    auto lock = conn_->lock().value();
    auto mode = lock.prepare("PRAGMA journal_mode").value();
    ASSERT_TRUE(mode.step_row());
    EXPECT_EQ(mode.text(0), "wal");
}

TEST_F(ConnectionTest, BindsByNumberAndReadsColumnsByIndex) {
    auto lock = conn_->lock().value();
    auto insert = lock.prepare("INSERT INTO t (id, v, n) VALUES (?1, ?2, ?3)").value();
    // The length of 3 keeps the NUL and the b; built from the literal alone, the string would end
    // after the a.
    const std::string with_nul("a\0b", 3);
    ASSERT_TRUE(insert.bind(1, std::int64_t{1}).bind(2, with_nul).bind(3, std::int64_t{-7}).run());
    // SQLite refuses new values on a statement that has been stepped until it is reset.
    insert.reset();
    // Empty optionals are stored as NULL, which the second row read below confirms.
    ASSERT_TRUE(insert.bind(1, std::int64_t{2})
                    .bind(2, std::optional<std::string>())
                    .bind(3, std::optional<std::int64_t>())
                    .run());
    // Two rows were inserted, but the count covers the latest statement alone.
    EXPECT_EQ(lock.changes(), 1);

    // The last two columns are computed, to get the types that the table does not hold: 1 * 1.5 is
    // a real, and x'00' is a blob of one byte.
    auto read = lock.prepare("SELECT v, n, id * 1.5, x'00' FROM t ORDER BY id").value();
    // Comparing with true checks the row flag inside the result. A bare truth test would show just
    // that the step did not fail, which is also so at the end of the rows.
    ASSERT_EQ(read.step(), true);
    EXPECT_EQ(read.text(0), with_nul);
    EXPECT_EQ(read.opt_int64(1), -7);
    EXPECT_EQ(read.type(0), ColumnType::text);
    EXPECT_EQ(read.type(1), ColumnType::integer);
    EXPECT_EQ(read.type(2), ColumnType::real);
    EXPECT_EQ(read.type(3), ColumnType::blob);
    ASSERT_EQ(read.step(), true);
    EXPECT_TRUE(read.is_null(0));
    EXPECT_EQ(read.type(0), ColumnType::null);
    // NULL reads as empty text here, so telling it from a stored empty string takes is_null, type
    // or opt_text.
    EXPECT_EQ(read.text(0), "");
    EXPECT_EQ(read.opt_text(0), std::nullopt);
    EXPECT_EQ(read.opt_int64(1), std::nullopt);
    EXPECT_EQ(read.step(), false);
}

TEST_F(ConnectionTest, RowReadersCheckEachColumnsTypeAndNullOnlyWhereAllowed) {
    auto lock = conn_->lock().value();
    auto read = lock.prepare("SELECT 'a', NULL, 7, 1.5").value();
    ASSERT_EQ(read.step(), true);
    struct Case {
        int column;
        ColumnType type;
        bool nullable;
        std::string error;  // empty when the column passes
    };
    const Case cases[] = {
        {0, ColumnType::text, false, ""},
        {1, ColumnType::text, true, ""},
        {1, ColumnType::text, false, "Invalid column type Null at index: 1, name: c"},
        {2, ColumnType::text, false, "Invalid column type Integer at index: 2, name: c"},
        // NULL being allowed does not let another type through.
        {3, ColumnType::integer, true, "Invalid column type Real at index: 3, name: c"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.column);
        auto checked = expect_column(read, c.column, c.type, "c", c.nullable);
        EXPECT_EQ(checked ? std::string() : checked.error().message, c.error);
    }
    // A table of rules names the first column that does not match, by its position.
    const ColumnRule rules[] = {
        {"t", ColumnType::text, false}, {"n", ColumnType::integer, true}, {"i", ColumnType::text, false}};
    // Rule i is checked against column i. Column 0 is text, column 1 is a permitted NULL, and
    // column 2 holds 7 where text is wanted, so the error names index 2. The first two rules pass
    // alone, which shows that columns beyond the rules are ignored.
    auto row = expect_columns(read, rules);
    ASSERT_FALSE(row);
    EXPECT_EQ(row.error().message, "Invalid column type Integer at index: 2, name: i");
    EXPECT_TRUE(expect_columns(read, std::span(rules, 2)));
}

TEST_F(ConnectionTest, StatementErrorsAreSqlitesMessages) {
    auto lock = conn_->lock().value();
    // An unknown table is found when the statement is prepared, while the duplicate key further
    // down prepares well and fails when run.
    auto missing = lock.prepare("SELECT * FROM nope");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().message, "no such table: nope");
    // The batch has no transaction around it, so its first insert stays when the second fails. The
    // next duplicate collides with that row.
    EXPECT_EQ(lock.exec("INSERT INTO t (id) VALUES (1); INSERT INTO t (id) VALUES (1)").error().message,
              "UNIQUE constraint failed: t.id");
    auto dup = lock.prepare("INSERT INTO t (id) VALUES (1)").value();
    EXPECT_EQ(dup.run().error().message, "UNIQUE constraint failed: t.id");
    auto none = lock.prepare("SELECT id FROM t WHERE id = 99").value();
    EXPECT_FALSE(none.step_row());
}

TEST_F(ConnectionTest, CachedStatementsComeBackResetWithNothingBound) {
    auto lock = conn_->lock().value();
    constexpr std::string_view kInsert = "INSERT INTO t (id, v) VALUES (?1, ?2)";
    {
        auto use = lock.cached(kInsert).value();
        ASSERT_TRUE(use->bind(1, std::int64_t{1}).bind_view(2, "first").run());
    }
    {
        auto use = lock.cached(kInsert).value();
        // The second value is left unbound on purpose. Had "first" survived from the earlier use,
        // row 2 would hold it instead of NULL.
        ASSERT_TRUE(use->bind(1, std::int64_t{2}).run());
    }
    auto read = lock.prepare("SELECT v FROM t ORDER BY id").value();
    ASSERT_TRUE(read.step_row());
    EXPECT_EQ(read.text(0), "first");
    ASSERT_TRUE(read.step_row());
    EXPECT_TRUE(read.is_null(0));
    EXPECT_FALSE(lock.cached("SELECT nothing FROM nowhere"));
}

TEST_F(ConnectionTest, ATransactionRollsBackUnlessCommitted) {
    {
        auto lock = conn_->lock().value();
        // Declared after the lock, so it is dropped first and its rollback runs while the
        // connection is still held.
        auto tx = lock.begin().value();
        ASSERT_TRUE(lock.exec("INSERT INTO t (id) VALUES (1)"));
    }
    EXPECT_EQ(count(), 0);
    {
        auto lock = conn_->lock().value();
        auto tx = lock.begin().value();
        ASSERT_TRUE(lock.exec("INSERT INTO t (id) VALUES (1)"));
        ASSERT_TRUE(tx.commit());
    }
    EXPECT_EQ(count(), 1);
    auto lock = conn_->lock().value();
    auto tx = lock.begin().value();
    // SQLite does not nest transactions. The refused begin leaves the outer one open, and tx rolls
    // it back at the end.
    EXPECT_EQ(lock.begin().error().message, "cannot start a transaction within a transaction");
}

TEST_F(ConnectionTest, AnImmediateTransactionMakesASecondWriterWaitAndSeeTheFirstWrite) {
    // A second connection has its own mutex, so what orders the two writers is SQLite's lock on
    // the file.
    auto other = Connection::open(path()).value();
    auto lock = conn_->lock().value();
    auto tx = lock.begin_immediate().value();
    ASSERT_TRUE(lock.exec("INSERT INTO t (id) VALUES (1)"));
    // The second writer reads before it writes: with a plain BEGIN its read
    // snapshot would be stale once the first commits, and its write would
    // fail busy; an immediate begin waits for the first writer instead.
    std::int64_t seen = -1;
    std::thread second([&] {
        auto held = other->lock().value();
        auto inner = held.begin_immediate().value();
        auto s = held.prepare("SELECT COUNT(*) FROM t").value();
        ASSERT_TRUE(s.step_row());
        seen = s.int64(0);
        ASSERT_TRUE(held.exec("INSERT INTO t (id) VALUES (2)"));
        ASSERT_TRUE(inner.commit());
    });
    // The thread may ask for the write lock before or after this commit. Either way its read
    // starts after the first insert is committed, so it sees 1 row.
    ASSERT_TRUE(tx.commit());
    // Lets count() below take the connection; the second thread does not need it. tx is already
    // committed and does nothing when it is dropped later.
    lock.unlock();
    second.join();
    EXPECT_EQ(seen, 1);
    EXPECT_EQ(count(), 2);
}

TEST_F(ConnectionTest, AFailedHolderFailsOnlyItsOwnCall) {
    {
        auto lock = conn_->lock().value();
        EXPECT_FALSE(lock.exec("not sql"));
    }
    EXPECT_EQ(count(), 0);
    // Holders that leave by an exception, inside a transaction of their own
    // or one begun by hand: what they began is undone, nobody after them is
    // refused, and the next transaction starts cleanly.
    const std::string begins[] = {"transaction", "BEGIN"};
    for (const auto& begin : begins) {
        try {
            auto lock = conn_->lock().value();
            // Left empty in the "BEGIN" round, so that no Transaction rolls back and the Lock's
            // own destructor has to do it.
            std::optional<Transaction> tx;
            if (begin == "BEGIN")
                ASSERT_TRUE(lock.exec("BEGIN"));
            else
                tx.emplace(lock.begin().value());
            ASSERT_TRUE(lock.exec("INSERT INTO t (v) VALUES ('lost')"));
            auto cached = lock.cached("SELECT v FROM t").value();
            // Leaves the cached statement in the middle of its rows when the exception is thrown.
            // Unwinding resets it first, then drops tx, then the lock.
            ASSERT_TRUE(cached->step().value());
            throw std::runtime_error("failed while holding the connection");
        } catch (const std::runtime_error&) {
        }
        EXPECT_EQ(count(), 0) << begin;
        auto again = conn_->lock();
        ASSERT_TRUE(again) << again.error().message;
        EXPECT_FALSE(again->poisoned());
        auto tx = again->begin();
        ASSERT_TRUE(tx) << tx.error().message;
        ASSERT_TRUE(again->exec("INSERT INTO t (v) VALUES ('kept')"));
        // The same text gives back the statement that was interrupted by the exception, and it has
        // to start again from the first row.
        auto cached = again->cached("SELECT v FROM t").value();
        ASSERT_TRUE(cached->step().value());
        EXPECT_EQ(cached->text(0), "kept");
        cached->reset();
        ASSERT_TRUE(tx->commit());
        // Empties the table so that the next round's count of 0 speaks for its own rollback.
        ASSERT_TRUE(again->exec("DELETE FROM t"));
    }
}

TEST_F(ConnectionTest, OneHolderAtATimeUntilUnlocked) {
    auto lock = conn_->lock().value();
    std::atomic<bool> held{false};
    std::thread other([&] {
        auto second = conn_->lock().value();
        held = true;
    });
    // A thread that is slow to start also leaves held false, so timing cannot make this check
    // fail.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_FALSE(held);
    lock.unlock();
    other.join();
    EXPECT_TRUE(held);
    // A lock moved from gives up nothing twice.
    auto first = conn_->lock().value();
    // Moving takes the owner and the mutex ownership along, so when first is destroyed it neither
    // unlocks nor rolls back.
    Lock moved(std::move(first));
    EXPECT_TRUE(moved.exec("SELECT 1"));
}

}  // namespace
}  // namespace kelm::db
