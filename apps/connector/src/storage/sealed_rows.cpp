// The sweep that seals the plain values a store wrote before a master key was
// set, batch by batch, so an interrupted sweep resumes where it stopped.
#include <sqlite3.h>

#include <limits>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "core/text.hpp"
#include "storage/crypto_log.hpp"
#include "storage/sealed.hpp"

namespace kelm::storage {

namespace {

// Bounds both the rows held in memory and the size of one transaction.
constexpr int kBatchRows = 500;

// SQLite's LIKE ignores ASCII case, so "NOT LIKE 'enc1:%'" would leave a plain
// "ENC1:..." value unsealed for ever while readers pass it through as plain.
// GLOB compares case-sensitively, exactly as the readers do.
constexpr const char* kSealedPattern = "enc1:*";

// Owns one prepared statement. Finalizing null does nothing, so an object whose prepare failed is
// destroyed without harm; copying is disabled because two owners would finalize twice.
class Stmt {
public:
    Stmt() = default;
    Stmt(const Stmt&) = delete;
    Stmt& operator=(const Stmt&) = delete;
    ~Stmt() { sqlite3_finalize(stmt_); }
    sqlite3_stmt** out() { return &stmt_; }
    sqlite3_stmt* get() const { return stmt_; }

private:
    sqlite3_stmt* stmt_ = nullptr;
};

// Call it right after the failure: the next call on the connection may replace the message.
Error db_error(sqlite3* db) {
    return Error(sqlite3_errmsg(db));
}

// Expects an unused Stmt, because out() overwrites the pointer without finalizing what it held.
Result<void> prepare(sqlite3* db, const std::string& sql, Stmt& stmt) {
    if (sqlite3_prepare_v2(db, sql.c_str(), static_cast<int>(sql.size()), stmt.out(), nullptr) != SQLITE_OK) {
        return fail(db_error(db));
    }
    return {};
}

Result<void> exec(sqlite3* db, const char* sql) {
    if (sqlite3_exec(db, sql, nullptr, nullptr, nullptr) != SQLITE_OK) return fail(db_error(db));
    return {};
}

// Names the storage class for the error text; the default branch stands for SQLITE_TEXT.
const char* type_name(int type) {
    switch (type) {
        case SQLITE_INTEGER: return "Integer";
        case SQLITE_FLOAT: return "Real";
        case SQLITE_BLOB: return "Blob";
        case SQLITE_NULL: return "Null";
        default: return "Text";
    }
}

using Batch = std::vector<std::pair<std::int64_t, std::string>>;

// One page of plain rows after `last`; fails on the first value that is not
// UTF-8 text, before anything of the page is written.
Result<Batch> read_batch(sqlite3* db, std::string_view table, std::string_view column, std::int64_t last) {
    // Pages by rowid instead of by offset, so rows sealed in earlier pages cannot shift the
    // position. Table and column are formatted into the SQL because identifiers cannot be bound.
    Stmt stmt;
    const auto sql = fmt::format(
        "SELECT rowid, {1} FROM {0} WHERE rowid > ?2 AND {1} IS NOT NULL AND {1} NOT GLOB ?1 ORDER BY rowid LIMIT {2}",
        table, column, kBatchRows);
    if (auto r = prepare(db, sql, stmt); !r) return fail(std::move(r.error()));
    sqlite3_bind_text(stmt.get(), 1, kSealedPattern, -1, SQLITE_STATIC);
    sqlite3_bind_int64(stmt.get(), 2, last);
    Batch batch;
    for (;;) {
        const int rc = sqlite3_step(stmt.get());
        if (rc == SQLITE_DONE) break;
        if (rc != SQLITE_ROW) return fail(db_error(db));
        // The type is read before the text, since sqlite3_column_text may convert the value. An
        // integer 7 does not match the sealed pattern, so it reaches this check and fails as
        // "Integer".
        const int type = sqlite3_column_type(stmt.get(), 1);
        if (type != SQLITE_TEXT) {
            return fail(fmt::format("Invalid column type {} at index: 1, name: {}", type_name(type), column));
        }
        // The length is asked for after the text, so it is the UTF-8 length, and it keeps embedded
        // NUL bytes. The copy is needed because the pointer ends with the next step.
        const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(stmt.get(), 1));
        std::string value(text, static_cast<std::size_t>(sqlite3_column_bytes(stmt.get(), 1)));
        if (!core::is_valid_utf8(value)) {
            return fail("Conversion error from type Text at index: 1, invalid utf-8 sequence");
        }
        batch.emplace_back(sqlite3_column_int64(stmt.get(), 0), std::move(value));
    }
    return batch;
}

// Seals one page in a single transaction, so a failure leaves the whole page plain and a later
// sweep finds it again.
Result<void> seal_batch(const MasterKey& key, sqlite3* db, std::string_view table, std::string_view column,
                        std::string_view label, const Batch& batch) {
    if (auto r = exec(db, "BEGIN"); !r) return r;
    // The error is taken by value and thus built before ROLLBACK runs, which could otherwise
    // replace the message. The rollback's own result is dropped in favour of the first error.
    auto rollback = [&](Error e) {
        (void)sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr);
        return fail(std::move(e));
    };
    Stmt update;
    if (auto r = prepare(db, fmt::format("UPDATE {} SET {} = ?1 WHERE rowid = ?2", table, column), update); !r) {
        return rollback(std::move(r.error()));
    }
    for (const auto& [rowid, text] : batch) {
        const std::string sealed = seal_text(key.data_key, key.key_id, label, text);
        // A statement that has been stepped must be reset before new values can be bound.
        sqlite3_reset(update.get());
        // SQLITE_TRANSIENT makes SQLite take its own copy of the text.
        sqlite3_bind_text(update.get(), 1, sealed.data(), static_cast<int>(sealed.size()), SQLITE_TRANSIENT);
        sqlite3_bind_int64(update.get(), 2, rowid);
        if (sqlite3_step(update.get()) != SQLITE_DONE) return rollback(db_error(db));
    }
    // A failed COMMIT can leave the transaction open, so it is rolled back as well.
    if (sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr) != SQLITE_OK) return rollback(db_error(db));
    return {};
}

Result<std::int64_t> count_sealed(sqlite3* db, std::string_view table, std::string_view column) {
    Stmt stmt;
    if (auto r = prepare(db, fmt::format("SELECT COUNT(*) FROM {0} WHERE {1} GLOB ?1", table, column), stmt); !r) {
        return fail(std::move(r.error()));
    }
    sqlite3_bind_text(stmt.get(), 1, kSealedPattern, -1, SQLITE_STATIC);
    // COUNT yields a row even for an empty table, so anything else is an error.
    if (sqlite3_step(stmt.get()) != SQLITE_ROW) return fail(db_error(db));
    return sqlite3_column_int64(stmt.get(), 0);
}

}  // namespace

// Uses the column's own name as label: table "users" and column "token" give "users.token".
Result<std::int64_t> seal_existing_rows(const MasterKey* key, sqlite3* db, std::string_view table,
                                        std::string_view column) {
    return seal_column_rows(key, db, table, column, fmt::format("{}.{}", table, column));
}

// With a key, seals the plain rows and returns how many; without one, it only checks that nothing
// is sealed already. Pages committed before an error stay sealed.
Result<std::int64_t> seal_column_rows(const MasterKey* key, sqlite3* db, std::string_view table,
                                      std::string_view column, std::string_view label) {
    // Without a key, plain rows are left as they are, but a single sealed value is an error, since
    // it could not be opened.
    if (key == nullptr) {
        auto sealed = count_sealed(db, table, column);
        if (!sealed) return sealed;
        if (*sealed > 0) {
            return fail(fmt::format(
                "{}.{} holds {} encrypted value(s) but KELM_MASTER_KEY is not set; set the master key the database "
                "was written with",
                table, column, *sealed));
        }
        return 0;
    }
    // Starts at the minimum because rowids may be negative.
    std::int64_t last = std::numeric_limits<std::int64_t>::min();
    std::int64_t count = 0;
    for (;;) {
        auto batch = read_batch(db, table, column, last);
        if (!batch) return fail(std::move(batch.error()));
        if (batch->empty()) break;
        // Moves past this page. With 1200 plain rows the pages hold 500, 500 and 200, then an
        // empty one ends the loop.
        last = batch->back().first;
        if (auto r = seal_batch(*key, db, table, column, label, *batch); !r) return fail(std::move(r.error()));
        count += static_cast<std::int64_t>(batch->size());
    }
    if (count > 0) crypto_logger()->info("Encrypted {} existing row(s) of {}.{}", count, table, column);
    return count;
}

}  // namespace kelm::storage
