// One page of the cases API's list over 100,000 cases in reconcile.db, in
// the default order and with a `q` search, beside the bare SELECT of the same
// page; the ratio says what the filter, the counts and the JSON cost. And the
// CSV download of its 5000 oldest active cases beside writing the same rows
// cell by cell with `core::csv_field` alone.
#include <benchmark/benchmark.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "api/routes/cases.hpp"
#include "bench_files.hpp"
#include "core/csv_field.hpp"
#include "flow/reconcile_store/case_store.hpp"
#include "flow/reconcile_store/reconcile_store.hpp"

namespace {

namespace rs = kelm::pipeline::reconcile_store;
using kelm::api::routes::CaseListQuery;
using kelm::api::routes::CasesApi;
using Clock = std::chrono::steady_clock;

// The store is built once, on the first call, and then shared by every benchmark and every rerun
// the library makes while it settles its iteration count. Of the 100,000 rows those with i
// divisible by 5 are resolved, which leaves 80,000 open.
std::shared_ptr<rs::ReconcileStore> filled_store() {
    static const auto store = [] {
        // `fresh_db` is called just for the run's folder; the store gets a subfolder of its own
        // there, which goes with that folder at exit.
        const auto dir = kelm::bench::fresh_db("cases").parent_path() / "cases_list";
        std::filesystem::remove_all(dir);
        std::filesystem::create_directories(dir);
        auto s = rs::ReconcileStore::open(dir).value();
        auto held = s->lock().value();
        (void)held.db().exec(
            "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 100000) "
            "INSERT INTO recon_cases (name, day, kind, key, status, amount_micro, created_ms, updated_ms) "
            "SELECT 'recon-' || (i % 20), '2026-10-30', 'missing_left', 'INV-' || i, "
            "CASE WHEN i % 5 = 0 THEN 'resolved' ELSE 'open' END, i * 1000, 1767600000000 - i * 60000, "
            "1767600000000 FROM n");
        // The API calls below are handed no store, so it has to be in this slot before either of
        // them runs.
        rs::reconcile_store_slot().replace(s);
        return s;
    }();
    return store;
}

// The page alone, as the store reads it.
void bare_page(rs::ReconcileStore& store, const std::string& where) {
    // The handle from `lock()` lives until the function returns, so the prepare and the stepping
    // both count towards the bare time. `where` is pasted into the SQL as it stands and must be a
    // fixed text.
    auto held = store.lock().value();
    auto s = held.db()
                 .prepare("SELECT " + std::string(rs::kCaseColumns) + " FROM recon_cases" + where + " ORDER BY " +
                          std::string(rs::case_sort_sql(rs::CaseSort::oldest)) + " LIMIT 100 OFFSET 0")
                 .value();
    while (s.step().value_or(false)) benchmark::DoNotOptimize(s.int64(0));
}

double ms_since(Clock::time_point t0) {
    return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
}

// Both reads alternate within one iteration, so a slow spell of the machine falls on both. The
// library's own time covers the two together; the separate figures are in the counters. The store
// is fetched before the loop, which keeps the filling out of the times.
void run(benchmark::State& state, const CaseListQuery& query, const std::string& where) {
    auto store = filled_store();
    const kelm::api::ApiState api_state = std::make_shared<kelm::api::ApiStateData>();
    double api_ms = 0;
    double bare_ms = 0;
    for (auto _ : state) {
        auto t0 = Clock::now();
        benchmark::DoNotOptimize(CasesApi::list(api_state, query));
        api_ms += ms_since(t0);
        t0 = Clock::now();
        bare_page(*store, where);
        bare_ms += ms_since(t0);
    }
    const double n = static_cast<double>(state.iterations());
    state.counters["api_ms"] = api_ms / n;
    state.counters["bare_ms"] = bare_ms / n;
    // The iteration count cancels out, so the totals serve: 300 ms against 100 ms gives 3.
    state.counters["ratio"] = api_ms / bare_ms;
}

void BM_CaseListDefaultOrder(benchmark::State& state) {
    // This condition has to pick the rows the API picks for an empty query, or the ratio compares
    // different pages.
    run(state, {}, " WHERE status IN ('open', 'investigating')");
}
BENCHMARK(BM_CaseListDefaultOrder)->Unit(benchmark::kMillisecond);

void BM_CaseListWithQ(benchmark::State& state) {
    // The search fits numbers that begin with 99: 1 + 10 + 100 + 1000 = 1111 keys, 889 of them
    // open, so the page of 100 is still full.
    run(state, {.q = "INV-99"},
        " WHERE status IN ('open', 'investigating') AND (key LIKE '%INV-99%' ESCAPE '\\' OR reference LIKE "
        "'%INV-99%' ESCAPE '\\')");
}
BENCHMARK(BM_CaseListWithQ)->Unit(benchmark::kMillisecond);

// The rows of the download, every cell through csv_field.
std::string csv_field_only(const std::vector<rs::ReconCase>& cases) {
    std::string out;
    for (const auto& c : cases) {
        // Pointers spare a copy of each string, which would otherwise count as formatting time.
        for (const std::string* cell : {&c.name, &c.day, &c.kind, &c.key, &c.status, &c.created_at}) {
            out += kelm::core::csv_field(*cell);
            out += ',';
        }
        out += kelm::core::csv_field(std::to_string(c.id));
        out += ',';
        out += kelm::core::csv_field(std::to_string(c.amount));
        out += "\r\n";
    }
    return out;
}

void BM_CaseCsvExport(benchmark::State& state) {
    auto store = filled_store();
    rs::CaseFilter active;
    active.status = {"open", "investigating"};
    // Read once outside the loop, so `field_ms` holds no database work while `export_ms` does.
    const auto cases = rs::CaseStore(*store).list(active, rs::CaseSort::oldest, 5000, 0).value();
    double export_ms = 0;
    double field_ms = 0;
    std::size_t bytes = 0;
    for (auto _ : state) {
        auto t0 = Clock::now();
        const auto download = CasesApi::export_csv({});
        export_ms += ms_since(t0);
        bytes += download.body.size();
        t0 = Clock::now();
        benchmark::DoNotOptimize(csv_field_only(cases));
        field_ms += ms_since(t0);
    }
    const double n = static_cast<double>(state.iterations());
    state.counters["export_ms"] = export_ms / n;
    state.counters["csv_field_ms"] = field_ms / n;
    // Both figures are totals over the run: 50,000,000 bytes in 250 ms give 200,000,000 per
    // second.
    state.counters["export_bytes_per_s"] = static_cast<double>(bytes) / (export_ms / 1000.0);
}
BENCHMARK(BM_CaseCsvExport)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
