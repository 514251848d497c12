// One SQLite connection of the identity stores behind its lock, and a small
// statement helper that binds by number and reads columns by index. A
// holder that fails never disables the connection for later holders.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.hpp"

struct sqlite3;
struct sqlite3_stmt;

namespace kelm::iam {

class SqliteDb {
public:
    // Opens (creating) the file and runs the schema batch on it; errors name
    // the path ("cannot open <path>") with SQLite's message as the cause.
    static Result<std::shared_ptr<SqliteDb>> open(const std::string& path, std::string_view schema);

    SqliteDb(const SqliteDb&) = delete;
    SqliteDb& operator=(const SqliteDb&) = delete;
    ~SqliteDb();

    sqlite3* handle() const { return db_; }
    std::mutex& mutex() { return mu_; }

    // Runs a batch of statements that return no rows.
    Result<void> exec(std::string_view sql);
    std::int64_t changes() const;

private:
    explicit SqliteDb(sqlite3* db) : db_(db) {}
    sqlite3* db_;
    std::mutex mu_;
};

// A prepared statement; bind numbers start at 1, columns at 0.
class Stmt {
public:
    static Result<Stmt> prepare(sqlite3* db, std::string_view sql);
    Stmt(Stmt&& other) noexcept;
    Stmt& operator=(Stmt&&) = delete;
    Stmt(const Stmt&) = delete;
    ~Stmt();

    Stmt& bind(int index, std::string_view text);
    Stmt& bind(int index, const std::string& text) { return bind(index, std::string_view(text)); }
    Stmt& bind(int index, const char* text) { return bind(index, std::string_view(text)); }
    Stmt& bind(int index, std::int64_t value);
    Stmt& bind_null(int index);
    Stmt& bind(int index, const std::optional<std::string>& text);
    Stmt& bind(int index, const std::optional<std::int64_t>& value);

    // True with a row, false when done; the SQLite error otherwise.
    Result<bool> step();
    // Steps until done.
    Result<void> run();

    bool is_null(int column) const;
    std::string text(int column) const;
    std::optional<std::string> opt_text(int column) const;
    std::int64_t int64(int column) const;
    std::optional<std::int64_t> opt_int64(int column) const;

private:
    Stmt(sqlite3* db, sqlite3_stmt* stmt) : db_(db), stmt_(stmt) {}
    sqlite3* db_;
    sqlite3_stmt* stmt_;
};

// Unix milliseconds of the system clock.
std::int64_t now_unix_millis();

}  // namespace kelm::iam
