// What the PostgreSQL and ClickHouse query sources share: one query's state,
// when it is due, the record of a row, the bookkeeping of a run and the
// adapter's status.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "sql/postgres/sql_settings.hpp"
#include "sources/source_adapter.hpp"
#include "sources/sql/cursor_paging.hpp"

namespace kelm::sources::sql {

struct SqlQueryState {
    // The keys both databases share.
    postgres::ClickHouseQuery settings;
    std::optional<std::string> last_read;
    std::optional<std::string> last_error;
    std::optional<std::string> cursor_type;
    std::optional<std::chrono::steady_clock::time_point> last_run;
    std::uint64_t data_points = 0;
    bool connected = false;
    // Read position and saved cursor; present with a cursor column.
    std::unique_ptr<CursorProgress> progress;
};

// `kind` is "postgres" or "clickhouse": the records' source word and the
// cursor key's prefix. With a cursor column the saved cursor is loaded from
// the cursor store, and settled rows save it there.
SqlQueryState make_query_state(std::string_view kind, postgres::ClickHouseQuery settings);
// Reads the saved cursor again and reads on from it: what the adapters'
// start does, for a promoted standby built while the active node moved
// the cursors of the state directory they share. Rows still in flight no
// longer move the cursor.
void reload_saved_cursor(std::string_view kind, SqlQueryState& state);

struct SqlQueryLimits {
    std::chrono::milliseconds timeout{30000};
    std::size_t page_rows = kCursorPageRows;
};

// Due when never run, or when `interval_ms` has passed since the last run
// at `now` (a last run after `now` counts as no time passed).
bool query_due(const SqlQueryState& state, std::chrono::steady_clock::time_point now);

core::CanonicalMachineData row_record(std::string_view kind, const postgres::ClickHouseQuery& query,
                                      nlohmann::json row);

// The state after a run, and its records: the rows, or one offline record
// with "{id} query failed: {}" logged at warn level under `log_target`.
std::vector<AckedRecord> finish_run(std::string_view kind, const std::string& log_target, SqlQueryState& state,
                                    Result<std::vector<AckedRecord>> rows);

AdapterDescriptor describe_adapter(std::string_view kind, const std::string& name,
                                   const std::vector<SqlQueryState>& queries);
std::vector<DeviceDescriptor> describe_queries(std::string_view kind, const std::vector<SqlQueryState>& queries);

// The records alone, for callers without acknowledgements: each row counts
// as delivered (settled done), so the saved cursor moves past it.
Records without_acks(std::vector<AckedRecord> acked);

// `records[i]` came from a row whose reader error is `unreadable[i]`. Such a
// row (a number beyond double range, bytes that are not UTF-8) is left out
// with a warning on `log_name` instead of handed on as null. It settles at
// once, so the cursor moves past it: failing the run on it would stop the
// query at that row for good.
std::vector<AckedRecord> drop_unreadable(const char* log_name, const std::string& id, std::vector<AckedRecord> records,
                                         const std::vector<std::optional<std::string>>& unreadable);

// The common run of one page walk: reads pages at the state's read position
// with `read_page` until one is delivered or ends the walk.
template <class ReadPage>
Result<std::vector<AckedRecord>> walk_pages(std::string_view kind, SqlQueryState& state, std::size_t page_rows,
                                            ReadPage&& read_page) {
    std::vector<AckedRecord> out;
    for (;;) {
        const auto at = state.progress->read_position();
        // Rows with their cursor text.
        auto rows = read_page(at);
        if (!rows) return std::unexpected(rows.error());
        std::vector<std::optional<std::string>> cursors;
        cursors.reserve(rows->size());
        for (const auto& r : *rows) cursors.push_back(r.second);
        const auto plan = plan_page(at, cursors, page_rows);
        auto acks = state.progress->deliver(at, plan, cursors);
        for (std::size_t i = 0; i < acks.size(); ++i)
            out.push_back({row_record(kind, state.settings, std::move((*rows)[i].first)), std::move(acks[i])});
        if (!plan.again) return out;
    }
}

}  // namespace kelm::sources::sql
