/*
 * Runs work on a SQLite connection through a Lock, which holds the connection's mutex until
 * dropped or unlocked; the poison flag and the statement cache change under that mutex.
 * Connection::open wraps the handle, sets the busy timeout and runs the schema, and lock() then
 * hands out a Lock that prepares statements, runs batches and starts transactions. Transactions,
 * time limits and statement uses have to go before their Lock, since their destructors still touch
 * the connection.
 */
#include "db/connection.hpp"

#include <exception>

#include <sqlite3.h>

namespace kelm::db {

namespace {

Error connection_error(sqlite3* db) {
    return Error(sqlite3_errmsg(db));
}

Result<void> run_batch(sqlite3* db, std::string_view sql) {
    // sqlite3_exec needs NUL-terminated text, which a string_view does not promise. It stops at
    // the first failing statement; outside a transaction, those before it stay in effect.
    const std::string text(sql);
    char* msg = nullptr;
    if (sqlite3_exec(db, text.c_str(), nullptr, nullptr, &msg) != SQLITE_OK) {
        Error e(msg != nullptr ? msg : sqlite3_errmsg(db));
        sqlite3_free(msg);
        return fail(std::move(e));
    }
    return {};
}

Result<sqlite3_stmt*> prepare_raw(sqlite3* db, std::string_view sql, unsigned flags) {
    sqlite3_stmt* stmt = nullptr;
    if (sqlite3_prepare_v3(db, sql.data(), static_cast<int>(sql.size()), flags, &stmt, nullptr) != SQLITE_OK)
        return fail(connection_error(db));
    return stmt;
}

}  // namespace

Transaction::~Transaction() {
    if (db_ != nullptr) (void)sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
}

Result<void> Transaction::commit() {
    if (auto r = run_batch(db_, "COMMIT"); !r) return r;
    db_ = nullptr;
    return {};
}

Lock::Lock(Connection& owner) : owner_(&owner), guard_(owner.mu_), exceptions_(std::uncaught_exceptions()) {}

Lock::Lock(Lock&& other) noexcept
    : owner_(std::exchange(other.owner_, nullptr)), guard_(std::move(other.guard_)), exceptions_(other.exceptions_) {}

Lock::~Lock() {
    // More uncaught exceptions than at construction means this scope is being unwound. A lock
    // taken during an earlier unwinding starts at 1 and ends at 1, so it does not count as failed.
    // guard_ is destroyed after this body, so the rollback runs under the mutex.
    if (owner_ != nullptr && guard_.owns_lock() && std::uncaught_exceptions() > exceptions_)
        owner_->poisoned_ = !owner_->leave_open_transaction();
}

void Lock::unlock() {
    if (guard_.owns_lock()) guard_.unlock();
}

TimeLimit::TimeLimit(sqlite3* db, std::chrono::milliseconds budget)
    : db_(db),
      deadline_(std::make_unique<std::chrono::steady_clock::time_point>(std::chrono::steady_clock::now() + budget)) {
    // Looked at every few virtual machine steps: one step may be a whole
    // LIKE over a large text, and a query of a few rows takes only a few
    // hundred steps.
    sqlite3_progress_handler(
        db_, 8,
        [](void* deadline) -> int {
            return std::chrono::steady_clock::now() >= *static_cast<std::chrono::steady_clock::time_point*>(deadline)
                       ? 1
                       : 0;
        },
        deadline_.get());
}

TimeLimit::~TimeLimit() {
    if (db_ != nullptr) sqlite3_progress_handler(db_, 0, nullptr, nullptr);
}

bool TimeLimit::expired() const {
    return deadline_ && std::chrono::steady_clock::now() >= *deadline_;
}

TimeLimit Lock::limit_time(std::chrono::milliseconds budget) const {
    return TimeLimit(owner_->db_, budget);
}

Result<Statement> Lock::prepare(std::string_view sql) const {
    auto stmt = prepare_raw(owner_->db_, sql, 0);
    if (!stmt) return fail(std::move(stmt.error()));
    return Statement(*stmt);
}

Result<StatementUse> Lock::cached(std::string_view sql) const {
    // Map nodes stay put when others are inserted, so a StatementUse remains valid while more
    // statements are cached. A text whose prepare fails is not stored.
    auto& cache = owner_->cached_;
    auto it = cache.find(sql);
    if (it == cache.end()) {
        auto stmt = prepare_raw(owner_->db_, sql, SQLITE_PREPARE_PERSISTENT);
        if (!stmt) return fail(std::move(stmt.error()));
        it = cache.emplace(std::string(sql), Statement(*stmt)).first;
    }
    return StatementUse(it->second);
}

Result<void> Lock::exec(std::string_view sql) const {
    return run_batch(owner_->db_, sql);
}

Result<Transaction> Lock::begin() const {
    if (auto r = run_batch(owner_->db_, "BEGIN"); !r) return fail(std::move(r.error()));
    return Transaction(owner_->db_);
}

Result<Transaction> Lock::begin_immediate() const {
    if (auto r = run_batch(owner_->db_, "BEGIN IMMEDIATE"); !r) return fail(std::move(r.error()));
    return Transaction(owner_->db_);
}

std::int64_t Lock::changes() const {
    return sqlite3_changes64(owner_->db_);
}

std::int64_t Lock::last_insert_rowid() const {
    return sqlite3_last_insert_rowid(owner_->db_);
}

bool Lock::poisoned() const {
    return owner_->poisoned_;
}

Result<std::shared_ptr<Connection>> Connection::open(const std::string& path, std::string_view schema,
                                                     std::string open_failure) {
    sqlite3* raw = nullptr;
    // Every use holds the connection's own lock, so SQLite's is not needed.
    const int rc =
        sqlite3_open_v2(path.c_str(), &raw, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX, nullptr);
    // Wrapped before rc is checked, because SQLite usually hands back a handle even when opening
    // fails and that one must be closed too. Closing a null handle does nothing.
    std::shared_ptr<Connection> connection(new Connection(raw));
    if (rc != SQLITE_OK) {
        Error e(open_failure.empty() ? "cannot open " + path : std::move(open_failure));
        e.caused_by(raw != nullptr ? sqlite3_errmsg(raw) : sqlite3_errstr(rc));
        return fail(std::move(e));
    }
    // Set before the schema runs, so that this batch also waits for a file another connection has
    // locked.
    if (sqlite3_busy_timeout(raw, 5000) != SQLITE_OK) return fail(connection_error(raw));
    if (!schema.empty()) {
        if (auto r = run_batch(raw, schema); !r) return fail(std::move(r.error()));
    }
    return connection;
}

Connection::~Connection() {
    // Members are destroyed after this body, so without the clear the cached statements would
    // outlive the close.
    cached_.clear();
    sqlite3_close_v2(db_);
}

bool Connection::leave_open_transaction() {
    // Autocommit reads 0 while a transaction is open. The rollback's own result is ignored, as the
    // state read afterwards decides.
    if (sqlite3_get_autocommit(db_) == 0) (void)sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
    return sqlite3_get_autocommit(db_) != 0;
}

Result<Lock> Connection::lock() {
    Lock held(*this);
    // Read once held has the mutex. Each call tries the rollback again, so the poison lifts when
    // one succeeds.
    if (poisoned_) poisoned_ = !leave_open_transaction();
    if (poisoned_) return fail("DB lock poisoned: " + std::string(kPoisonedLockText));
    return held;
}

Lock Connection::lock_ignoring_poison() {
    Lock held(*this);
    if (poisoned_) poisoned_ = !leave_open_transaction();
    return held;
}

}  // namespace kelm::db
