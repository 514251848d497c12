// The one SQLite connection of data.db and the lock that serialises every
// statement on it, with small statement helpers. Private to this folder: the
// rest of the service sees only TelemetryStore.
#pragma once

#include <cstdint>
#include <exception>
#include <mutex>
#include <string>
#include <string_view>

#include <sqlite3.h>

#include "core/error.hpp"

namespace kelm::telemetry {

// The SQLite error of a connection as this service reports it.
inline Error sqlite_error(sqlite3* db) {
    return Error(sqlite3_errmsg(db));
}

// A prepared statement, finalised when dropped.
class SqlStatement {
public:
    SqlStatement() = default;
    SqlStatement(const SqlStatement&) = delete;
    SqlStatement& operator=(const SqlStatement&) = delete;
    SqlStatement(SqlStatement&& other) noexcept : stmt_(other.stmt_) { other.stmt_ = nullptr; }
    SqlStatement& operator=(SqlStatement&& other) noexcept {
        std::swap(stmt_, other.stmt_);
        return *this;
    }
    ~SqlStatement() { sqlite3_finalize(stmt_); }

    static Result<SqlStatement> prepare(sqlite3* db, std::string_view sql) {
        SqlStatement s;
        if (sqlite3_prepare_v3(db, sql.data(), static_cast<int>(sql.size()), SQLITE_PREPARE_PERSISTENT, &s.stmt_,
                               nullptr) != SQLITE_OK) {
            return fail(sqlite_error(db));
        }
        return s;
    }

    sqlite3_stmt* get() const { return stmt_; }
    explicit operator bool() const { return stmt_ != nullptr; }

private:
    sqlite3_stmt* stmt_ = nullptr;
};

// Resets a cached statement and clears its bindings when the use ends, so
// the next user finds it clean.
class StatementUse {
public:
    explicit StatementUse(sqlite3_stmt* s) : s_(s) {}
    StatementUse(const StatementUse&) = delete;
    StatementUse& operator=(const StatementUse&) = delete;
    ~StatementUse() {
        sqlite3_reset(s_);
        sqlite3_clear_bindings(s_);
    }
    sqlite3_stmt* get() const { return s_; }

private:
    sqlite3_stmt* s_;
};

// Runs statements that return no rows (a batch separated by ";").
inline Result<void> sql_exec(sqlite3* db, const char* sql) {
    char* msg = nullptr;
    if (sqlite3_exec(db, sql, nullptr, nullptr, &msg) != SQLITE_OK) {
        Error e(msg != nullptr ? msg : sqlite3_errmsg(db));
        sqlite3_free(msg);
        return fail(std::move(e));
    }
    return {};
}

// The connection with its lock. A holder that leaves by an exception marks
// the lock poisoned, as the data it guarded may be half-changed; later
// holders are refused.
class TelemetryDb {
public:
    explicit TelemetryDb(sqlite3* db) : db_(db) {}
    TelemetryDb(const TelemetryDb&) = delete;
    TelemetryDb& operator=(const TelemetryDb&) = delete;
    ~TelemetryDb() {
        insert_ = {};
        range_all_ = {};
        range_device_ = {};
        sqlite3_close_v2(db_);
    }

    class Lock {
    public:
        explicit Lock(TelemetryDb& owner) : owner_(owner), guard_(owner.mu_), exceptions_(std::uncaught_exceptions()) {}
        Lock(const Lock&) = delete;
        Lock& operator=(const Lock&) = delete;
        ~Lock() {
            if (std::uncaught_exceptions() > exceptions_) owner_.poisoned_ = true;
        }
        sqlite3* db() const { return owner_.db_; }
        TelemetryDb& owner() const { return owner_; }

    private:
        TelemetryDb& owner_;
        std::unique_lock<std::mutex> guard_;
        int exceptions_;
    };

    // The lock, or "DB lock poisoned: ..." when an earlier holder failed.
    Result<std::unique_ptr<Lock>> lock() {
        auto held = std::make_unique<Lock>(*this);
        if (poisoned_) return fail("DB lock poisoned: poisoned lock: another task failed inside");
        return held;
    }

    // Statements prepared once per connection and reused; only touched
    // under the lock.
    SqlStatement insert_;
    SqlStatement range_all_;
    SqlStatement range_device_;

private:
    sqlite3* db_;
    std::mutex mu_;
    bool poisoned_ = false;
};

}  // namespace kelm::telemetry
