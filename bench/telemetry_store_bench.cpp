// Rows per second into data.db through the telemetry store's history writer
// (record -> row -> queue -> 1000-row transactions), beside a plain SQLite
// loop that inserts the same rows in 1000-row transactions with one prepared
// statement. The ratio of the two items_per_second figures is the measure.
#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "bench_files.hpp"
#include "core/machine_record.hpp"
#include "telemetry/history_writer.hpp"
#include "telemetry/telemetry_store.hpp"

namespace {

using kelm::core::CanonicalMachineData;

constexpr int kRows = 20000;

using kelm::bench::fresh_db;

// Spreads the records over eight devices with timestamps one millisecond apart, so record 9
// belongs to press-1 and carries an X position of 13.5.
std::vector<CanonicalMachineData> records() {
    std::vector<CanonicalMachineData> out;
    for (int i = 0; i < kRows; ++i) {
        CanonicalMachineData r;
        r.machine.id = "press-" + std::to_string(i % 8);
        r.source = "bench";
        r.status.state = kelm::core::RunState::running;
        r.timestamp = kelm::core::Instant::from_unix_millis(1'700'000'000'000 + i);
        r.axes.push_back({"X", 1.5 * i, "mm"});
        out.push_back(std::move(r));
    }
    return out;
}

// Each iteration starts on a new database, and a record is offered again until write accepts it,
// so every iteration accounts for exactly kRows records.
void BM_TelemetryWriter(benchmark::State& state) {
    const auto recs = records();
    for (auto _ : state) {
        state.PauseTiming();
        auto path = fresh_db("writer.db");
        auto store = kelm::telemetry::TelemetryStore::open(path.string(), nullptr, {.start_writer = true}).value();
        state.ResumeTiming();
        for (const auto& r : recs) {
            // A full queue sheds; the figure counts rows that were written.
            while (!store.write(r)) std::this_thread::yield();
        }
        // Called with the clock running, so that records still queued after the last write are
        // charged to the writer too.
        store.flush();
    }
    state.SetItemsProcessed(state.iterations() * kRows);
}

void BM_PlainSqliteBatches(benchmark::State& state) {
    const auto recs = records();
    // The same rows, built before the clock starts.
    std::vector<kelm::telemetry::TelemetryRow> rows;
    for (const auto& r : recs) rows.push_back(kelm::telemetry::telemetry_row_from_record(r, nullptr).value());
    for (auto _ : state) {
        state.PauseTiming();
        auto path = fresh_db("plain.db");
        // Same schema, pragmas and indexes as the store.
        { auto store = kelm::telemetry::TelemetryStore::open(path.string(), nullptr).value(); }
        sqlite3* db = nullptr;
        sqlite3_open(path.c_str(), &db);
        // The synchronous setting belongs to a connection, not to the file, so it has to be set
        // again here although the store has already prepared this database.
        sqlite3_exec(db, "PRAGMA journal_mode=WAL; PRAGMA synchronous=NORMAL;", nullptr, nullptr, nullptr);
        sqlite3_stmt* s = nullptr;
        sqlite3_prepare_v2(db,
                           "INSERT INTO telemetry (device_id, source, timestamp, state, data_json, ts_ms) VALUES "
                           "(?1, ?2, ?3, ?4, ?5, ?6)",
                           -1, &s, nullptr);
        state.ResumeTiming();
        // 20,000 rows make 20 transactions; the std::min keeps the last batch inside the vector
        // when the row count is no multiple of 1000.
        for (std::size_t i = 0; i < rows.size(); i += 1000) {
            sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr);
            for (std::size_t j = i; j < std::min(rows.size(), i + 1000); ++j) {
                const auto& row = rows[j];
                // SQLITE_STATIC makes SQLite keep the pointer without copying the text, so rows
                // must stay unchanged until the statement has been stepped and reset.
                sqlite3_bind_text(s, 1, row.device_id.data(), static_cast<int>(row.device_id.size()), SQLITE_STATIC);
                sqlite3_bind_text(s, 2, row.source.data(), static_cast<int>(row.source.size()), SQLITE_STATIC);
                sqlite3_bind_text(s, 3, row.timestamp.data(), static_cast<int>(row.timestamp.size()), SQLITE_STATIC);
                sqlite3_bind_text(s, 4, row.state.data(), static_cast<int>(row.state.size()), SQLITE_STATIC);
                sqlite3_bind_text(s, 5, row.data_json.data(), static_cast<int>(row.data_json.size()), SQLITE_STATIC);
                sqlite3_bind_int64(s, 6, row.ts_ms);
                sqlite3_step(s);
                // SQLite refuses new bindings on a stepped statement until it is reset. The old
                // values survive the reset, but all six are bound anew for the next row.
                sqlite3_reset(s);
            }
            sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
        }
        // Cleanup stays off the clock. The statement is finalized first because sqlite3_close
        // fails while one is still open.
        state.PauseTiming();
        sqlite3_finalize(s);
        sqlite3_close(db);
        // The timer has to be running again here, as both the next iteration and the end of the
        // loop pause it.
        state.ResumeTiming();
    }
    state.SetItemsProcessed(state.iterations() * kRows);
}

// Real time is used because the rows are written through a queue, and CPU time of this thread
// alone would miss work done elsewhere.
BENCHMARK(BM_TelemetryWriter)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_PlainSqliteBatches)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
