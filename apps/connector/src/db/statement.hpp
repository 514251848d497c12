// A prepared SQLite statement: values bound by number (from 1), columns read
// by index (from 0). Statements come from a held connection (connection.hpp)
// and are used only while it is held.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "core/error.hpp"

struct sqlite3_stmt;

namespace kelm::db {

enum class ColumnType : std::uint8_t { integer, real, text, blob, null };

// "Integer", "Real", "Text", "Blob" or "Null", as column type errors name them.
std::string_view column_type_name(ColumnType type);

// The message of a column that holds a value of the wrong type:
// "Invalid column type Text at index: 9, name: attempts".
std::string column_type_error(ColumnType type, int index, std::string_view name);

// The message of a text column whose bytes are not UTF-8:
// "Invalid UTF-8 text at index: 9, name: lot".
std::string column_utf8_error(int index, std::string_view name);

class Statement {
public:
    Statement(Statement&& other) noexcept;
    Statement& operator=(Statement&& other) noexcept;
    Statement(const Statement&) = delete;
    Statement& operator=(const Statement&) = delete;
    // Finalises the statement.
    ~Statement();

    // The text is copied.
    Statement& bind(int index, std::string_view text);
    Statement& bind(int index, const std::string& text) { return bind(index, std::string_view(text)); }
    Statement& bind(int index, const char* text) { return bind(index, std::string_view(text)); }
    Statement& bind(int index, std::int64_t value);
    // Named apart so that an int argument still picks the integer bind.
    Statement& bind_real(int index, double value);
    Statement& bind_null(int index);
    // NULL for none.
    Statement& bind(int index, const std::optional<std::string>& text);
    Statement& bind(int index, const std::optional<std::int64_t>& value);
    // Without a copy, for hot paths: the text must stay alive until the
    // statement is reset or dropped.
    Statement& bind_view(int index, std::string_view text);

    // True with a row, false when done; SQLite's message otherwise.
    Result<bool> step();
    // Steps to the next row; SQLite's message when there is none.
    Result<void> step_row();
    // Steps until done.
    Result<void> run();
    // Back to the start with every value unbound, ready for the next use.
    void reset();

    ColumnType type(int column) const;
    bool is_null(int column) const;
    // The column's bytes; empty for NULL.
    std::string text(int column) const;
    std::optional<std::string> opt_text(int column) const;
    std::int64_t int64(int column) const;
    std::optional<std::int64_t> opt_int64(int column) const;

private:
    friend class Lock;
    explicit Statement(sqlite3_stmt* stmt) : stmt_(stmt) {}

    sqlite3_stmt* stmt_ = nullptr;
};

// SQLite converts a value of another type when it is read, so row readers
// check the types first. Ok when the column holds `type`, or NULL where
// `nullable`; else the column type error naming what it holds.
Result<void> expect_column(const Statement& row, int column, ColumnType type, std::string_view name,
                           bool nullable = false);

// One column of a row, for reading a whole row against a table of rules.
struct ColumnRule {
    std::string_view name;
    ColumnType type;
    bool nullable;
};

// Column i must match rules[i]; the first column that does not fails.
Result<void> expect_columns(const Statement& row, std::span<const ColumnRule> rules);

}  // namespace kelm::db
