// One statement on a pooled PostgreSQL connection, under
// a deadline: a statement still running at the deadline is cancelled on the
// server, and the connection goes back to the pool only when it is idle
// (else it is closed). Run-time sources run inside a READ ONLY transaction,
// so that a query that writes is refused by the server; the SQL sink writes
// its batches through it too.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/error.hpp"
#include "sql/postgres/pg_pool.hpp"

namespace kelm::postgres {

struct PgStatement {
    std::string sql;
    // Bound as text, $1 first.
    std::vector<std::string> params;
    bool operator==(const PgStatement&) const = default;
};

struct PgPageRow {
    // The `row` column; null for NULL or a statement without it.
    nlohmann::json row;
    // The JSON reader's error when the `row` text cannot be read; `row` is then null.
    std::optional<std::string> unreadable;
    // The `wm` column; none for NULL or a statement without it.
    std::optional<std::string> cursor;
};

struct PgRunOptions {
    bool read_only = false;
    std::chrono::steady_clock::time_point deadline;
};

// Errors: "pool get: {}", "query failed: {}", "timed out after 30s".
Result<std::vector<PgPageRow>> run_pg_rows(postgres::PgPool& pool, const PgStatement& statement,
                                           const PgRunOptions& options);

// The type name of the first result column of `sql`, prepared but never
// run. Errors: "pool get: {}", "lookup:{}" with the server's text (the
// caller words it), "no column", "timed out after 30s".
Result<std::string> lookup_pg_first_column_type(postgres::PgPool& pool, const std::string& sql,
                                                const PgRunOptions& options);

}  // namespace kelm::postgres
