/*
 * Wraps one SQLite connection and its prepared statements so that failures come back as Result
 * errors carrying SQLite's message. open hands out a shared connection that has already run its
 * schema; a statement is then prepared on the raw handle, bound, stepped and read column by
 * column. Nothing here takes the connection's mutex, so holding it is up to the caller.
 */
#include "iam/store/sqlite_db.hpp"

#include <chrono>

#include <sqlite3.h>

namespace kelm::iam {

Result<std::shared_ptr<SqliteDb>> SqliteDb::open(const std::string& path, std::string_view schema) {
    sqlite3* raw = nullptr;
    const int rc = sqlite3_open_v2(path.c_str(), &raw, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr);
    // Owns the handle before rc is checked: SQLite can hand one back even when opening fails, and
    // it must still be closed.
    std::shared_ptr<SqliteDb> db(new SqliteDb(raw));
    if (rc != SQLITE_OK) {
        Error e("cannot open " + path);
        e.caused_by(raw != nullptr ? sqlite3_errmsg(raw) : sqlite3_errstr(rc));
        return fail(std::move(e));
    }
    // Set before the schema runs, so a file locked by another connection is waited for up to 5
    // seconds instead of failing at once.
    sqlite3_busy_timeout(raw, 5000);
    if (auto done = db->exec(schema); !done) return fail(std::move(done.error()));
    return db;
}

SqliteDb::~SqliteDb() {
    sqlite3_close_v2(db_);
}

Result<void> SqliteDb::exec(std::string_view sql) {
    // sqlite3_exec needs a terminating NUL, which a string_view does not promise.
    const std::string text(sql);
    char* msg = nullptr;
    if (sqlite3_exec(db_, text.c_str(), nullptr, nullptr, &msg) != SQLITE_OK) {
        Error e(msg != nullptr ? msg : sqlite3_errmsg(db_));
        sqlite3_free(msg);
        return fail(std::move(e));
    }
    return {};
}

std::int64_t SqliteDb::changes() const {
    return sqlite3_changes64(db_);
}

Result<Stmt> Stmt::prepare(sqlite3* db, std::string_view sql) {
    sqlite3_stmt* stmt = nullptr;
    if (sqlite3_prepare_v2(db, sql.data(), static_cast<int>(sql.size()), &stmt, nullptr) != SQLITE_OK)
        return fail(sqlite3_errmsg(db));
    return Stmt(db, stmt);
}

Stmt::Stmt(Stmt&& other) noexcept : db_(other.db_), stmt_(other.stmt_) {
    // Finalizing a null statement does nothing, so only the new owner releases it.
    other.stmt_ = nullptr;
}
Stmt::~Stmt() {
    sqlite3_finalize(stmt_);
}

Stmt& Stmt::bind(int index, std::string_view text) {
    // SQLITE_TRANSIENT makes SQLite copy the text, so the caller's buffer may go before step.
    sqlite3_bind_text64(stmt_, index, text.data(), text.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
    return *this;
}
Stmt& Stmt::bind(int index, std::int64_t value) {
    sqlite3_bind_int64(stmt_, index, value);
    return *this;
}
Stmt& Stmt::bind_null(int index) {
    sqlite3_bind_null(stmt_, index);
    return *this;
}
Stmt& Stmt::bind(int index, const std::optional<std::string>& text) {
    return text ? bind(index, std::string_view(*text)) : bind_null(index);
}
Stmt& Stmt::bind(int index, const std::optional<std::int64_t>& value) {
    return value ? bind(index, *value) : bind_null(index);
}

Result<bool> Stmt::step() {
    const int rc = sqlite3_step(stmt_);
    if (rc == SQLITE_ROW) return true;
    if (rc == SQLITE_DONE) return false;
    return fail(sqlite3_errmsg(db_));
}

Result<void> Stmt::run() {
    for (;;) {
        auto row = step();
        if (!row) return fail(std::move(row.error()));
        // Stepping again after done would start the statement over.
        if (!*row) return {};
    }
}

bool Stmt::is_null(int column) const {
    return sqlite3_column_type(stmt_, column) == SQLITE_NULL;
}

std::string Stmt::text(int column) const {
    // Text first, then its byte count: the conversion to UTF-8 can change the length.
    const auto* p = sqlite3_column_text(stmt_, column);
    if (p == nullptr) return {};
    return std::string(reinterpret_cast<const char*>(p), static_cast<std::size_t>(sqlite3_column_bytes(stmt_, column)));
}
std::optional<std::string> Stmt::opt_text(int column) const {
    // Asked first, because text() gives an empty string for NULL too.
    if (is_null(column)) return std::nullopt;
    return text(column);
}
std::int64_t Stmt::int64(int column) const {
    return sqlite3_column_int64(stmt_, column);
}
std::optional<std::int64_t> Stmt::opt_int64(int column) const {
    if (is_null(column)) return std::nullopt;
    return int64(column);
}

std::int64_t now_unix_millis() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

}  // namespace kelm::iam
