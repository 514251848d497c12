/*
 * Runs PostgreSQL queries and turns their rows into records. A query without a cursor column is
 * read whole on every run; one with a cursor column goes through walk_pages, which asks a callback
 * for each page and attaches acknowledgements that move the saved cursor. On both paths, rows that
 * could not be read are taken out at the end. PostgresAdapter keeps the state of each query and
 * one pool for all of them, and its three read methods share run. Start reloads the saved cursors
 * before reading begins, and stop rewinds the walks.
 */
#include "sources/sql/postgres_source.hpp"

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "core/module_logger.hpp"
#include "sources/sql/page_statements.hpp"
#include "sql/postgres/pg_rows.hpp"

namespace kelm::sources::sql {

using postgres::lookup_pg_first_column_type;
using postgres::PgPageRow;
using postgres::PgRunOptions;
using postgres::run_pg_rows;
namespace {

// The peer test captures log lines by this exact name, so the two have to change together.
constexpr const char* kPostgresLog = "kelm_loom::adapters::postgres";

Result<std::vector<AckedRecord>> postgres_rows(postgres::PgPool& pool, SqlQueryState& state, bool read_only,
                                               const SqlQueryLimits& limits) {
    const auto& q = state.settings;
    // The deadline is one fixed point in time for the whole run: the type lookup and every page
    // share it, and a further page does not get the time-out anew.
    const PgRunOptions options{read_only, std::chrono::steady_clock::now() + limits.timeout};
    std::vector<AckedRecord> out;
    if (!q.cursor_column) {
        // The query may end in a line comment: the parenthesis after it
        // starts a line of its own, here and in every wrapper of it.
        auto rows =
            run_pg_rows(pool, {fmt::format("SELECT row_to_json(q.*) AS row FROM ({}\n) q", q.query), {}}, options);
        if (!rows) return std::unexpected(rows.error());
        // Entry i describes record i of out, so both vectors have to grow together, one entry per
        // row.
        std::vector<std::optional<std::string>> unreadable;
        for (auto& r : *rows) {
            unreadable.push_back(std::move(r.unreadable));
            out.push_back({row_record("postgres", q, std::move(r.row)), std::nullopt});
        }
        return drop_unreadable(kPostgresLog, q.id, std::move(out), unreadable);
    }
    const auto& column = *q.cursor_column;
    // The name is placed in the SQL text between double quotes, so it is checked before any
    // statement is built from it.
    if (!is_sql_identifier(column)) return fail(fmt::format("invalid cursor_column '{}'", column));
    // Looked up once and kept in the state for later runs. A failed lookup leaves it empty, so the
    // next run tries again.
    if (!state.cursor_type) {
        auto type =
            lookup_pg_first_column_type(pool, fmt::format("SELECT q.\"{}\" FROM ({}\n) q", column, q.query), options);
        if (!type) {
            // The message text tells the failures apart, so it must match what the lookup writes.
            // The prefix "lookup:" has 7 characters, which substr(7) cuts off to leave the
            // server's own words.
            const auto& m = type.error().message;
            if (m == "no column") return fail(fmt::format("cursor_column '{}' not found", column));
            if (m.starts_with("lookup:"))
                return fail(fmt::format("cursor_column '{}' lookup failed: {}", column, m.substr(7)));
            return std::unexpected(type.error());
        }
        // The type name goes into the statement unquoted after the :: cast, so a name with a
        // space, such as odd type, is refused here.
        if (!is_sql_identifier(*type)) return fail(fmt::format("unsupported cursor_column type '{}'", *type));
        state.cursor_type = *type;
    }
    // Of the page read last: a walk hands on the first rows of its last page (a page read again hands on none).
    std::vector<std::optional<std::string>> unreadable;
    auto walked = walk_pages(
        "postgres", state, limits.page_rows,
        [&](const ReadPosition& at) -> Result<std::vector<std::pair<nlohmann::json, std::optional<std::string>>>> {
            // The LIMIT has to equal the page size given to walk_pages: a page counts as full at
            // that many rows, and a smaller limit would make a cut-off value look finished.
            auto rows = run_pg_rows(
                pool, postgres_page_statement(q.query, column, *state.cursor_type, at, limits.page_rows), options);
            if (!rows) return std::unexpected(rows.error());
            std::vector<std::pair<nlohmann::json, std::optional<std::string>>> page;
            page.reserve(rows->size());
            // Entries left from an earlier page would be matched to the wrong rows of this one.
            unreadable.clear();
            for (auto& r : *rows) {
                unreadable.push_back(std::move(r.unreadable));
                page.emplace_back(std::move(r.row), std::move(r.cursor));
            }
            return page;
        });
    if (!walked) return walked;
    // An unreadable row keeps its cursor during the walk and is taken out only here, so the walk
    // can move past it. The list may be longer than the records: 1, 2, 2, 2 in pages of 4 gives
    // four entries but one record, and the indexes still agree from the front.
    return drop_unreadable(kPostgresLog, q.id, std::move(*walked), unreadable);
}

}  // namespace

SqlQueryState make_postgres_query_state(postgres::PostgresQuery settings) {
    return make_query_state("postgres", std::move(settings));
}

std::vector<AckedRecord> run_postgres_query(postgres::PgPool& pool, SqlQueryState& state, bool read_only,
                                            const SqlQueryLimits& limits) {
    // Set before the read, so a run that fails counts as a run too.
    state.last_run = std::chrono::steady_clock::now();
    return finish_run("postgres", kPostgresLog, state, postgres_rows(pool, state, read_only, limits));
}

PostgresAdapter::PostgresAdapter(std::string name, std::vector<SqlQueryState> queries, postgres::PgPool pool,
                                 bool read_only, SqlQueryLimits limits)
    : name_(std::move(name)),
      queries_(std::move(queries)),
      pool_(std::move(pool)),
      read_only_(read_only),
      limits_(limits) {}

Result<void> PostgresAdapter::start() {
    for (auto& q : queries_) reload_saved_cursor("postgres", q);
    core::module_logger(kPostgresLog)->info("PostgreSQL adapter started ({} queries)", queries_.size());
    return {};
}

Result<void> PostgresAdapter::stop() {
    // Rewinding also writes what has settled so far, and rows that settle later no longer move the
    // cursor.
    for (auto& q : queries_) {
        q.connected = false;
        // Rows in flight are read again after the saved cursor.
        if (q.progress) q.progress->rewind();
    }
    return {};
}

// Queries run one after another, so a slow one delays those behind it. All are checked against the
// same instant, and a failed query adds its offline record without ending the loop.
std::vector<AckedRecord> PostgresAdapter::run(bool all) {
    const auto now = std::chrono::steady_clock::now();
    std::vector<AckedRecord> out;
    for (auto& q : queries_) {
        if (!all && !query_due(q, now)) continue;
        for (auto& r : run_postgres_query(pool_, q, read_only_, limits_)) out.push_back(std::move(r));
    }
    return out;
}

// Keeps the acknowledgements, which the caller settles to move the saved cursors; poll and read
// return records without them.
Result<std::vector<AckedRecord>> PostgresAdapter::read_or_poll(bool read_all) {
    return run(read_all);
}
Result<Records> PostgresAdapter::poll() {
    return without_acks(run(false));
}
Result<Records> PostgresAdapter::read() {
    return without_acks(run(true));
}

// One schedule stands for the whole adapter: that of the first query, whatever the others have.
std::optional<std::string> PostgresAdapter::schedule() const {
    if (queries_.empty()) return std::nullopt;
    return queries_.front().settings.schedule;
}

AdapterDescriptor PostgresAdapter::descriptor() const {
    return describe_adapter("postgres", name_, queries_);
}

std::vector<DeviceDescriptor> PostgresAdapter::device_descriptors() const {
    return describe_queries("postgres", queries_);
}

}  // namespace kelm::sources::sql
