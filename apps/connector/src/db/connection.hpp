// The one SQLite layer of the service: each store keeps one connection per
// database file behind a lock; a holder of the lock prepares statements
// (statement.hpp), runs batches and opens transactions.
//
// Failure policy: every call that can fail returns Result<>, whose message is
// SQLite's own text. A holder that fails, with an error or by an exception,
// fails its own call only: a transaction it left open is rolled back (by its
// Transaction, or by the lock when it leaves by an exception), so the next
// holder finds the file as it was before. Only a connection that cannot
// leave such a transaction is poisoned, since later statements would join
// it: lock() is then refused with "DB lock poisoned: ..." until a rollback
// succeeds (lock_ignoring_poison still gets it).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>

#include "core/error.hpp"
#include "db/statement.hpp"

struct sqlite3;

namespace kelm::db {

class Connection;

// Why a poisoned connection is refused: the text after "DB lock poisoned: ".
inline constexpr std::string_view kPoisonedLockText = "poisoned lock: another task failed inside";

// A statement the connection prepared once and keeps; reset, with every
// value unbound, when the use ends so the next user finds it clean.
class StatementUse {
public:
    explicit StatementUse(Statement& statement) : statement_(&statement) {}
    StatementUse(StatementUse&& other) noexcept : statement_(std::exchange(other.statement_, nullptr)) {}
    StatementUse& operator=(StatementUse&&) = delete;
    StatementUse(const StatementUse&) = delete;
    ~StatementUse() {
        if (statement_ != nullptr) statement_->reset();
    }
    Statement& operator*() const { return *statement_; }
    Statement* operator->() const { return statement_; }

private:
    Statement* statement_;
};

// A transaction, rolled back when dropped unless committed.
class Transaction {
public:
    Transaction(Transaction&& other) noexcept : db_(std::exchange(other.db_, nullptr)) {}
    Transaction& operator=(Transaction&&) = delete;
    Transaction(const Transaction&) = delete;
    ~Transaction();

    // On failure the transaction stays open and is rolled back when dropped.
    Result<void> commit();

private:
    friend class Lock;
    explicit Transaction(sqlite3* db) : db_(db) {}
    sqlite3* db_;  // null once committed or moved from
};

// While it lives, statements on its connection fail with SQLite's
// "interrupted" once its budget has passed.
class TimeLimit {
public:
    TimeLimit(TimeLimit&& other) noexcept
        : db_(std::exchange(other.db_, nullptr)), deadline_(std::move(other.deadline_)) {}
    TimeLimit& operator=(TimeLimit&&) = delete;
    TimeLimit(const TimeLimit&) = delete;
    ~TimeLimit();

    bool expired() const;

private:
    friend class Lock;
    TimeLimit(sqlite3* db, std::chrono::milliseconds budget);
    sqlite3* db_;
    // On the heap: SQLite holds its address while the limit lives.
    std::unique_ptr<std::chrono::steady_clock::time_point> deadline_;
};

// The connection held by one caller; the next caller waits until it is
// dropped (or unlock() is called).
class Lock {
public:
    Lock(Lock&& other) noexcept;
    Lock& operator=(Lock&&) = delete;
    Lock(const Lock&) = delete;
    ~Lock();

    Result<Statement> prepare(std::string_view sql) const;
    // The statement for `sql` prepared on first use and kept for the life of
    // the connection.
    Result<StatementUse> cached(std::string_view sql) const;
    // Runs a batch of statements that return no rows, separated by ";".
    Result<void> exec(std::string_view sql) const;
    // "BEGIN"; the transaction must end before the lock does.
    Result<Transaction> begin() const;
    // "BEGIN IMMEDIATE": takes the write lock at once, so a writer that reads
    // before it writes waits on the busy timeout instead of failing busy when
    // another connection writes first.
    Result<Transaction> begin_immediate() const;
    // Rows changed by the last INSERT, UPDATE or DELETE.
    std::int64_t changes() const;
    // The row id of the last successful INSERT.
    std::int64_t last_insert_rowid() const;
    // An earlier holder left a transaction that could not be rolled back.
    bool poisoned() const;
    // Bounds the statements of a query an outside caller shapes, so that it
    // cannot hold the connection for long; drop the limit before the lock.
    [[nodiscard]] TimeLimit limit_time(std::chrono::milliseconds budget) const;

    // Ends the hold early.
    void unlock();

private:
    friend class Connection;
    explicit Lock(Connection& owner);

    Connection* owner_;
    std::unique_lock<std::mutex> guard_;
    int exceptions_;
};

class Connection {
public:
    // Opens (creating) the file with a 5 s busy timeout, then runs `schema`,
    // a batch that also sets the journal mode (stores use
    // "PRAGMA journal_mode=WAL"). Errors: "cannot open <path>" (or the
    // store's own `open_failure` text) caused by SQLite's message, or the
    // schema's SQLite message.
    static Result<std::shared_ptr<Connection>> open(const std::string& path, std::string_view schema = {},
                                                    std::string open_failure = {});

    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;
    ~Connection();

    // Waits for the connection; refused while it is poisoned (see the
    // failure policy above).
    Result<Lock> lock();
    // The connection even when poisoned, for store steps that must go on
    // after a failed holder (trace and dead-letter writes, releasing records
    // that wait on a store); poisoned() tells the holder.
    Lock lock_ignoring_poison();

private:
    friend class Lock;
    explicit Connection(sqlite3* db) : db_(db) {}
    // Under the lock: rolls back a transaction a failed holder left open;
    // false when the connection is still inside one.
    bool leave_open_transaction();

    sqlite3* db_;
    std::mutex mu_;
    bool poisoned_ = false;
    // Only touched under the lock.
    std::map<std::string, Statement, std::less<>> cached_;
};

}  // namespace kelm::db
