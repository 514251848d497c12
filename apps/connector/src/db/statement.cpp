/*
 * Drives a prepared SQLite statement: the binds return the statement so that calls chain, stepping
 * moves it from row to row, the readers convert columns of the current row, and reset readies it
 * for another round. A failed step returns the message SQLite keeps on the connection. The expect
 * functions compare stored types with the wanted ones and belong before the readers, because
 * SQLite leaves a column's type undefined once a read has converted it.
 */
#include "db/statement.hpp"

#include <utility>

#include <fmt/format.h>
#include <sqlite3.h>

namespace kelm::db {

namespace {

// The message belongs to the connection, not the statement, so it is taken right after the failing
// call; a later call can replace it.
Error statement_error(sqlite3_stmt* stmt) {
    return Error(sqlite3_errmsg(sqlite3_db_handle(stmt)));
}

}  // namespace

std::string_view column_type_name(ColumnType type) {
    switch (type) {
        case ColumnType::integer: return "Integer";
        case ColumnType::real: return "Real";
        case ColumnType::blob: return "Blob";
        case ColumnType::null: return "Null";
        case ColumnType::text: break;
    }
    return "Text";
}

std::string column_type_error(ColumnType type, int index, std::string_view name) {
    return fmt::format("Invalid column type {} at index: {}, name: {}", column_type_name(type), index, name);
}

std::string column_utf8_error(int index, std::string_view name) {
    return fmt::format("Invalid UTF-8 text at index: {}, name: {}", index, name);
}

// The source keeps a null handle, so the statement is finalised only once.
Statement::Statement(Statement&& other) noexcept : stmt_(std::exchange(other.stmt_, nullptr)) {}

Statement& Statement::operator=(Statement&& other) noexcept {
    // The old statement moves into `other` and is finalised when that object goes.
    std::swap(stmt_, other.stmt_);
    return *this;
}

Statement::~Statement() {
    sqlite3_finalize(stmt_);
}

Statement& Statement::bind(int index, std::string_view text) {
    sqlite3_bind_text64(stmt_, index, text.data(), text.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
    return *this;
}

Statement& Statement::bind_view(int index, std::string_view text) {
    sqlite3_bind_text64(stmt_, index, text.data(), text.size(), SQLITE_STATIC, SQLITE_UTF8);
    return *this;
}

Statement& Statement::bind(int index, std::int64_t value) {
    sqlite3_bind_int64(stmt_, index, value);
    return *this;
}

Statement& Statement::bind_real(int index, double value) {
    sqlite3_bind_double(stmt_, index, value);
    return *this;
}

Statement& Statement::bind_null(int index) {
    sqlite3_bind_null(stmt_, index);
    return *this;
}

Statement& Statement::bind(int index, const std::optional<std::string>& text) {
    // The view picks the copying bind, so the optional need not outlive the call.
    return text ? bind(index, std::string_view(*text)) : bind_null(index);
}

Statement& Statement::bind(int index, const std::optional<std::int64_t>& value) {
    return value ? bind(index, *value) : bind_null(index);
}

Result<bool> Statement::step() {
    const int rc = sqlite3_step(stmt_);
    if (rc == SQLITE_ROW) return true;
    if (rc == SQLITE_DONE) return false;
    return fail(statement_error(stmt_));
}

Result<void> Statement::step_row() {
    // Done is a failure here, unlike in step.
    if (sqlite3_step(stmt_) != SQLITE_ROW) return fail(statement_error(stmt_));
    return {};
}

Result<void> Statement::run() {
    for (;;) {
        auto row = step();
        if (!row) return fail(std::move(row.error()));
        if (!*row) return {};
    }
}

void Statement::reset() {
    sqlite3_reset(stmt_);
    // A reset alone keeps the bound values, and a parameter left unbound in the next use would
    // carry the old one.
    sqlite3_clear_bindings(stmt_);
}

ColumnType Statement::type(int column) const {
    switch (sqlite3_column_type(stmt_, column)) {
        case SQLITE_INTEGER: return ColumnType::integer;
        case SQLITE_FLOAT: return ColumnType::real;
        case SQLITE_BLOB: return ColumnType::blob;
        case SQLITE_NULL: return ColumnType::null;
        default: return ColumnType::text;
    }
}

bool Statement::is_null(int column) const {
    return sqlite3_column_type(stmt_, column) == SQLITE_NULL;
}

std::string Statement::text(int column) const {
    // Text is asked for before the byte count, since this call may convert the value and the count
    // must be that of the result. Building by count also keeps zero bytes inside the text.
    const auto* p = sqlite3_column_text(stmt_, column);
    if (p == nullptr) return {};
    return std::string(reinterpret_cast<const char*>(p), static_cast<std::size_t>(sqlite3_column_bytes(stmt_, column)));
}

std::optional<std::string> Statement::opt_text(int column) const {
    // Checked first, because text() gives an empty string for NULL as well.
    if (is_null(column)) return std::nullopt;
    return text(column);
}

std::int64_t Statement::int64(int column) const {
    return sqlite3_column_int64(stmt_, column);
}

std::optional<std::int64_t> Statement::opt_int64(int column) const {
    if (is_null(column)) return std::nullopt;
    return int64(column);
}

Result<void> expect_column(const Statement& row, int column, ColumnType type, std::string_view name, bool nullable) {
    const auto actual = row.type(column);
    if (actual == type || (nullable && actual == ColumnType::null)) return {};
    return fail(column_type_error(actual, column, name));
}

Result<void> expect_columns(const Statement& row, std::span<const ColumnRule> rules) {
    // Columns beyond the rules are not checked.
    for (std::size_t i = 0; i < rules.size(); ++i) {
        const auto& rule = rules[i];
        if (auto ok = expect_column(row, static_cast<int>(i), rule.type, rule.name, rule.nullable); !ok) return ok;
    }
    return {};
}

}  // namespace kelm::db
