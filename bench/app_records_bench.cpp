// One first page (25 records) of AppRecordStore::query over a collection of
// 50,000 records in apps.db (the default maximum): in the default order,
// sorted by a data field, with two data-field filters and with a search,
// each beside the plain SELECT ... LIMIT of the same page on the same file;
// the ratio says what the count, the binding and the record JSON cost.
#include <benchmark/benchmark.h>

#include <chrono>
#include <memory>
#include <string>

#include "apps/records/app_record_store.hpp"
#include "bench_files.hpp"
#include "db/connection.hpp"

namespace {

using kelm::apps::records::AppRecordStore;
using kelm::apps::records::RecordQuery;
using Clock = std::chrono::steady_clock;

constexpr int kRecords = 50000;
constexpr std::uint64_t kPage = 25;

// Two handles on the same database file: the store under test, and a plain connection that fills
// the table and runs the comparison SELECT.
struct Fixture {
    std::shared_ptr<AppRecordStore> store;
    std::shared_ptr<kelm::db::Connection> side;
};

// The static makes the fill happen once per process, on first use, and the benchmarks then share
// the rows. The store is opened before the side connection inserts, because nothing here creates
// the app_records table. The lock taken for the insert ends with the lambda, leaving the
// connection free for bare_page.
const Fixture& filled() {
    static const Fixture fixture = [] {
        const auto path = kelm::bench::fresh_db("app_records.db");
        Fixture f;
        f.store = AppRecordStore::open_file(path).value();
        f.side = kelm::db::Connection::open(path.string()).value();
        auto held = f.side->lock().value();
        (void)held
            .exec("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < " +
                  std::to_string(kRecords) +
                  ") INSERT INTO app_records (app, coll, id, data, rev, created_ms, updated_ms, created_by, "
                  "updated_by) SELECT 'bench', 'tasks', printf('%024x', i), json_object('title', 'Task ' || i, "
                  "'status', CASE i % 3 WHEN 0 THEN 'todo' WHEN 1 THEN 'doing' ELSE 'done' END, 'owner', "
                  "CASE i % 4 WHEN 0 THEN 'Ana' WHEN 1 THEN 'Budi' WHEN 2 THEN 'Citra' ELSE 'Dewi' END, "
                  "'points', i % 13 + 1, 'due', '2026-12-31'), 1, 1767225600000 + i, 1767225600000 + i, 'ann', "
                  "'ann' FROM n")
            .value();
        return f;
    }();
    return fixture;
}

// Prepares the statement on each call and steps through the rows, reading one column of each. A
// step that fails counts as the end of the rows. The lock is declared first, so the statement is
// destroyed before it is released.
void bare_page(const Fixture& f, const std::string& sql) {
    auto held = f.side->lock().value();
    auto s = held.prepare(sql).value();
    while (s.step().value_or(false)) benchmark::DoNotOptimize(s.text(1));
}

double ms_since(Clock::time_point t0) {
    return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
}

// Times the store's query and the bare SELECT in turn within each iteration. `where` and `order`
// must describe the same page as `query`, or the ratio compares different work; `where` is
// appended as it stands, so it is either empty or begins with " AND".
void run(benchmark::State& state, RecordQuery query, const std::string& where, const std::string& order) {
    // Fetched before the loop so that the first benchmark does not time the fill of 50,000 rows.
    const Fixture& f = filled();
    query.app = "bench";
    query.coll = "tasks";
    query.limit = kPage;
    const std::string bare =
        "SELECT id, data, rev, created_ms, updated_ms, created_by, updated_by FROM app_records WHERE app = 'bench' "
        "AND coll = 'tasks'" +
        where + " ORDER BY " + order + " LIMIT " + std::to_string(kPage);
    double store_ms = 0;
    double bare_ms = 0;
    for (auto _ : state) {
        auto t0 = Clock::now();
        auto page = f.store->query(query);
        store_ms += ms_since(t0);
        if (!page || page->records.empty()) state.SkipWithError("the query found nothing");
        benchmark::DoNotOptimize(page);
        t0 = Clock::now();
        bare_page(f, bare);
        bare_ms += ms_since(t0);
    }
    const double n = static_cast<double>(state.iterations());
    // The library's own time column covers both halves of an iteration, so these counters are what
    // tells them apart. The sums are already in milliseconds and need only the division.
    state.counters["query_ms"] = store_ms / n;
    state.counters["bare_ms"] = bare_ms / n;
    state.counters["ratio"] = store_ms / bare_ms;
}

// The empty query leaves the order to the store, and the SQL text spells out that order: last
// updated first, then id.
void BM_RecordsDefaultOrder(benchmark::State& state) {
    run(state, {}, "", "updated_ms DESC, id");
}
BENCHMARK(BM_RecordsDefaultOrder)->Unit(benchmark::kMillisecond);

// Points run from 1 to 13, so more than 3,800 records share each value and the id settles the
// order within the page.
void BM_RecordsDataSort(benchmark::State& state) {
    RecordQuery q;
    q.sort = "points";
    run(state, q, "", "json_extract(data, '$.points') ASC, id");
}
BENCHMARK(BM_RecordsDataSort)->Unit(benchmark::kMillisecond);

// `doing` needs a remainder of 1 by 3 and `Ana` a remainder of 0 by 4, so rows 4, 16, 28 and so on
// match: 4,167 of the 50,000.
void BM_RecordsTwoFilters(benchmark::State& state) {
    RecordQuery q;
    q.filters = {{"status", "doing"}, {"owner", "Ana"}};
    run(state, q, " AND json_extract(data, '$.status') = 'doing' AND json_extract(data, '$.owner') = 'Ana'",
        "updated_ms DESC, id");
}
BENCHMARK(BM_RecordsTwoFilters)->Unit(benchmark::kMillisecond);

// Only the titles Task 4999 and Task 49990 to Task 49999 match, 11 records. That is less than a
// page, so the limit cannot end the scan early. LIKE ignores ASCII case, hence the lower-case
// term.
void BM_RecordsSearch(benchmark::State& state) {
    RecordQuery q;
    q.search = "task 4999";
    run(state, q,
        " AND EXISTS (SELECT 1 FROM json_each(app_records.data) j WHERE j.type = 'text' AND j.value LIKE "
        "'%task 4999%' ESCAPE '\\')",
        "updated_ms DESC, id");
}
BENCHMARK(BM_RecordsSearch)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
