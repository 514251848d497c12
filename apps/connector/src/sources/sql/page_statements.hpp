// The statements one page of a cursor query is read with, per database and
// page form (see cursor_paging.hpp). The query text stands inside a
// subquery as written; the column name was checked to be a plain
// identifier and the type came from the database; the cursor value only
// ever travels as a bound parameter.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "sources/sql/cursor_paging.hpp"
#include "sql/postgres/pg_rows.hpp"

namespace kelm::sources::sql {

// Non-empty, only ASCII letters, digits and "_".
bool is_sql_identifier(std::string_view text);

using postgres::PgStatement;

// The row as JSON under `row`, the cursor cast to text under `wm`.
PgStatement postgres_page_statement(std::string_view query, std::string_view column, std::string_view type,
                                    const ReadPosition& at, std::size_t page_rows = kCursorPageRows);

struct ClickHouseRequest {
    std::string body;
    // URL parameters, already encoded ("param_last=...").
    std::vector<std::string> params;
    bool operator==(const ClickHouseRequest&) const = default;
};

// A DateTime or DateTime64 cursor is saved as its UTC text behind this mark.
inline constexpr std::string_view kClickHouseUtcCursorMark = "utc:";
// The type a marked time cursor is bound back as: the column's precision in
// UTC; none for a type that is not a time.
std::optional<std::string> clickhouse_utc_time_type(std::string_view type);

// The row with its cursor as text under `__kelm_cursor`, as JSONEachRow.
ClickHouseRequest clickhouse_page_request(std::string_view query, std::string_view column, std::string_view type,
                                          const ReadPosition& at, std::size_t page_rows = kCursorPageRows);

}  // namespace kelm::sources::sql
