#include "sources/sql/sql_query_state.hpp"

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "core/instant.hpp"
#include "core/module_logger.hpp"
#include "core/steady_after.hpp"
#include "sources/sql/sql_cursor_store.hpp"

namespace kelm::sources::sql {

SqlQueryState make_query_state(std::string_view kind, postgres::ClickHouseQuery settings) {
    SqlQueryState s;
    s.settings = std::move(settings);
    reload_saved_cursor(kind, s);
    return s;
}

void reload_saved_cursor(std::string_view kind, SqlQueryState& state) {
    if (!state.settings.cursor_column) return;
    // The one before goes first: it writes what settled and was not written.
    state.progress.reset();
    const auto key = fmt::format("{}:{}", kind, state.settings.id);
    state.progress = std::make_unique<CursorProgress>(load_sql_cursor(key),
                                                      [key](const std::string& v) { save_sql_cursor(key, v); });
}

bool query_due(const SqlQueryState& state, std::chrono::steady_clock::time_point now) {
    if (!state.last_run) return true;
    const auto passed = now > *state.last_run ? now - *state.last_run : std::chrono::steady_clock::duration{};
    return passed >= core::steady_span(state.settings.interval_ms);
}

core::CanonicalMachineData row_record(std::string_view kind, const postgres::ClickHouseQuery& query,
                                      nlohmann::json row) {
    core::CanonicalMachineData r;
    r.source = std::string(kind);
    r.timestamp = core::Instant::now();
    r.machine.id = core::machine_id_or_unknown(query.id);
    r.machine.name = query.name;
    r.status.state = core::RunState::running;
    r.quality = core::DataQuality::good;
    r.metadata["raw"] = std::move(row);
    return r;
}

std::vector<AckedRecord> finish_run(std::string_view kind, const std::string& log_target, SqlQueryState& state,
                                    Result<std::vector<AckedRecord>> rows) {
    const auto& q = state.settings;
    if (!rows) {
        const auto message = fmt::format("{} query failed: {}", q.id, rows.error().message);
        core::module_logger(log_target)->warn("{}", message);
        state.connected = false;
        state.last_error = message;
        std::vector<AckedRecord> out;
        out.push_back({core::offline_record(kind, q.id, q.name, message), std::nullopt});
        return out;
    }
    state.connected = true;
    state.last_error.reset();
    state.last_read = core::format_rfc3339(core::Instant::now());
    state.data_points += rows->size();
    return std::move(*rows);
}

AdapterDescriptor describe_adapter(std::string_view kind, const std::string& name,
                                   const std::vector<SqlQueryState>& queries) {
    AdapterDescriptor d;
    d.source = std::string(kind);
    d.id = name;
    for (const auto& q : queries) {
        d.connected = d.connected || q.connected;
        if (q.last_read && (!d.last_read || *q.last_read > *d.last_read)) d.last_read = q.last_read;
        if (!d.last_error && q.last_error) d.last_error = q.last_error;
        d.data_points += q.data_points;
    }
    return d;
}

std::vector<DeviceDescriptor> describe_queries(std::string_view kind, const std::vector<SqlQueryState>& queries) {
    std::vector<DeviceDescriptor> out;
    for (const auto& q : queries) {
        DeviceDescriptor d;
        d.source = std::string(kind);
        d.id = q.settings.id;
        d.connected = q.connected;
        d.last_read = q.last_read;
        d.last_error = q.last_error;
        d.data_points = q.data_points;
        out.push_back(std::move(d));
    }
    return out;
}

std::vector<AckedRecord> drop_unreadable(const char* log_name, const std::string& id, std::vector<AckedRecord> records,
                                         const std::vector<std::optional<std::string>>& unreadable) {
    std::vector<AckedRecord> kept;
    kept.reserve(records.size());
    for (std::size_t i = 0; i < records.size(); ++i) {
        if (i >= unreadable.size() || !unreadable[i]) {
            kept.push_back(std::move(records[i]));
            continue;
        }
        const auto message =
            fmt::format("{} query: row {} skipped: cannot read the row: {}", id, i + 1, *unreadable[i]);
        core::module_logger(log_name)->warn("{}", message);
        if (auto& ack = records[i].ack) {
            ack->set_error(message);
            ack->settle(core::AckOutcome::Failed);
        }
    }
    return kept;
}

Records without_acks(std::vector<AckedRecord> acked) {
    Records out;
    out.reserve(acked.size());
    for (auto& a : acked) {
        // A caller that cannot acknowledge takes the rows as delivered.
        if (a.ack) a.ack->settle(core::AckOutcome::Done);
        out.push_back(std::move(a.record));
    }
    return out;
}

}  // namespace kelm::sources::sql
