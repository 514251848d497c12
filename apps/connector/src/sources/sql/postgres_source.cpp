#include "sources/sql/postgres_source.hpp"

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "core/instant.hpp"
#include "core/module_logger.hpp"
#include "sources/sql/pg_page_read.hpp"
#include "sources/sql/sql_cursor_store.hpp"

namespace kelm::sources::sql {
namespace {

constexpr const char* kLogTarget = "kelm_loom::adapters::postgres";

core::CanonicalMachineData row_record(const postgres::PostgresQuery& q, nlohmann::json row) {
    core::CanonicalMachineData r;
    r.source = "postgres";
    r.timestamp = core::Instant::now();
    r.machine.id = core::machine_id_or_unknown(q.id);
    r.machine.name = q.name;
    r.status.state = core::RunState::running;
    r.quality = core::DataQuality::good;
    r.metadata["raw"] = std::move(row);
    return r;
}

std::string cursor_key(const std::string& id) {
    return "postgres:" + id;
}

// The rows of one run; the failure text otherwise.
Result<std::vector<AckedRecord>> run_steps(postgres::PgPool& pool, SqlQueryState& state, bool read_only,
                                           const PgQueryLimits& limits) {
    const auto& q = state.settings;
    const PgRunOptions options{read_only, std::chrono::steady_clock::now() + limits.timeout};
    std::vector<AckedRecord> out;
    if (!q.cursor_column) {
        auto rows = run_pg_rows(pool, {fmt::format("SELECT row_to_json(q) AS row FROM ({}) q", q.query), {}}, options);
        if (!rows) return std::unexpected(rows.error());
        for (auto& r : *rows) out.push_back({row_record(q, std::move(r.row)), std::nullopt});
        return out;
    }
    const auto& column = *q.cursor_column;
    if (!is_sql_identifier(column)) return fail(fmt::format("invalid cursor_column '{}'", column));
    if (!state.cursor_type) {
        auto type =
            lookup_pg_first_column_type(pool, fmt::format(R"(SELECT q."{}" FROM ({}) q)", column, q.query), options);
        if (!type) {
            const auto& m = type.error().message;
            if (m == "no column") return fail(fmt::format("cursor_column '{}' not found", column));
            if (m.starts_with("lookup:"))
                return fail(fmt::format("cursor_column '{}' lookup failed: {}", column, m.substr(7)));
            return std::unexpected(type.error());
        }
        if (!is_sql_identifier(*type)) return fail(fmt::format("unsupported cursor_column type '{}'", *type));
        state.cursor_type = *type;
    }
    // A page of one single value is not delivered but read again within
    // that value, so a run ends on the first page that delivers or ends.
    for (;;) {
        const auto at = state.progress->read_position();
        auto rows = run_pg_rows(
            pool, postgres_page_statement(q.query, column, *state.cursor_type, at, limits.page_rows), options);
        if (!rows) return std::unexpected(rows.error());
        std::vector<std::optional<std::string>> cursors;
        cursors.reserve(rows->size());
        for (const auto& r : *rows) cursors.push_back(r.cursor);
        const auto plan = plan_page(at, cursors, limits.page_rows);
        auto acks = state.progress->deliver(at, plan, cursors);
        for (std::size_t i = 0; i < acks.size(); ++i) {
            out.push_back({row_record(q, std::move((*rows)[i].row)), std::move(acks[i])});
        }
        if (!plan.again) return out;
    }
}

AdapterStatus status_of(std::string kind, std::string id, const SqlQueryState& s) {
    AdapterStatus d;
    d.source = std::move(kind);
    d.id = std::move(id);
    d.connected = s.connected;
    d.last_read = s.last_read;
    d.last_error = s.last_error;
    d.data_points = s.data_points;
    return d;
}

}  // namespace

SqlQueryState make_postgres_query_state(postgres::PostgresQuery settings) {
    SqlQueryState s;
    if (settings.cursor_column) {
        const auto key = cursor_key(settings.id);
        s.progress = std::make_unique<CursorProgress>(load_sql_cursor(key),
                                                      [key](const std::string& v) { save_sql_cursor(key, v); });
    }
    s.settings = std::move(settings);
    return s;
}

std::vector<AckedRecord> run_postgres_query(postgres::PgPool& pool, SqlQueryState& state, bool read_only,
                                            const PgQueryLimits& limits) {
    state.last_run = std::chrono::steady_clock::now();
    auto records = run_steps(pool, state, read_only, limits);
    const auto& q = state.settings;
    if (!records) {
        const auto message = fmt::format("{} query failed: {}", q.id, records.error().message);
        core::module_logger(kLogTarget)->warn("{}", message);
        state.connected = false;
        state.last_error = message;
        std::vector<AckedRecord> out;
        out.push_back({core::offline_record("postgres", q.id, q.name, message), std::nullopt});
        return out;
    }
    state.connected = true;
    state.last_error.reset();
    state.last_read = core::format_rfc3339(core::Instant::now());
    state.data_points += records->size();
    return std::move(*records);
}

PostgresAdapter::PostgresAdapter(std::string name, std::vector<SqlQueryState> queries, postgres::PgPool pool,
                                 bool read_only, PgQueryLimits limits)
    : name_(std::move(name)),
      queries_(std::move(queries)),
      pool_(std::move(pool)),
      read_only_(read_only),
      limits_(limits) {}

Result<void> PostgresAdapter::start() {
    core::module_logger(kLogTarget)->info("PostgreSQL adapter started ({} queries)", queries_.size());
    return {};
}

Result<void> PostgresAdapter::stop() {
    for (auto& q : queries_) {
        q.connected = false;
        // Rows in flight are read again after the saved cursor.
        if (q.progress) q.progress->rewind();
    }
    return {};
}

std::vector<AckedRecord> PostgresAdapter::run(bool all) {
    const auto now = std::chrono::steady_clock::now();
    std::vector<AckedRecord> out;
    for (auto& q : queries_) {
        if (!all && q.last_run) {
            const auto passed = now > *q.last_run ? now - *q.last_run : std::chrono::steady_clock::duration{};
            if (passed < std::chrono::milliseconds(q.settings.interval_ms)) continue;
        }
        auto records = run_postgres_query(pool_, q, read_only_, limits_);
        for (auto& r : records) out.push_back(std::move(r));
    }
    return out;
}

Result<std::vector<AckedRecord>> PostgresAdapter::read_or_poll(bool read_all) {
    return run(read_all);
}

namespace {
Records without_acks(std::vector<AckedRecord> acked) {
    Records out;
    out.reserve(acked.size());
    for (auto& a : acked) out.push_back(std::move(a.record));
    return out;
}
}  // namespace

Result<Records> PostgresAdapter::poll() {
    return without_acks(run(false));
}
Result<Records> PostgresAdapter::read() {
    return without_acks(run(true));
}

std::optional<std::string> PostgresAdapter::schedule() const {
    if (queries_.empty()) return std::nullopt;
    return queries_.front().settings.schedule;
}

AdapterDescriptor PostgresAdapter::descriptor() const {
    AdapterDescriptor d;
    d.source = "postgres";
    d.id = name_;
    for (const auto& q : queries_) {
        d.connected = d.connected || q.connected;
        if (q.last_read && (!d.last_read || *q.last_read > *d.last_read)) d.last_read = q.last_read;
        if (!d.last_error && q.last_error) d.last_error = q.last_error;
        d.data_points += q.data_points;
    }
    return d;
}

std::vector<DeviceDescriptor> PostgresAdapter::device_descriptors() const {
    std::vector<DeviceDescriptor> out;
    for (const auto& q : queries_) out.push_back(status_of("postgres", q.settings.id, q));
    return out;
}

}  // namespace kelm::sources::sql
