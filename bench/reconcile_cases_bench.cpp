// The case store on a file: the upsert of one report of 10,000 exceptions
// (all cases created, then the same report again, all refreshed) beside one
// plain SQLite transaction inserting the same case rows, with the ratio of
// each to it; and the ageing summary over 100,000 active cases, in
// milliseconds.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>

#include "bench_files.hpp"
#include "flow/reconcile_store/case_store.hpp"

namespace {

namespace rs = kelm::pipeline::reconcile_store;
namespace recon = kelm::pipeline::reconcile;
using Clock = std::chrono::steady_clock;

// Empties the named directory beside the bench databases before opening, so cases left by an
// earlier run cannot turn the first upsert's creations into refreshes.
std::shared_ptr<rs::ReconcileStore> fresh_store(const char* name) {
    const auto dir = kelm::bench::fresh_db("reconcile").parent_path() / name;
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
    return rs::ReconcileStore::open(dir).value();
}

// Name and day are fixed and the keys run from INV-0 up, so two reports of equal size differ only
// in id and the second meets the cases the first created. The difference is right minus left: i =
// 3 gives 103.0, 102.5 and -0.5.
recon::ReconcileReport report_of(std::int64_t id, int exceptions) {
    recon::ReconcileReport r;
    r.id = id;
    r.name = "doku-vs-netsuite";
    r.day = "2026-10-30";
    for (int i = 0; i < exceptions; ++i) {
        r.exceptions.push_back(
            {recon::ExceptionKind::amount_mismatch, "INV-" + std::to_string(i), 100.0 + i, 99.5 + i, -0.5});
    }
    return r;
}

// The same rows as the upsert writes, without look-ups or events.
void plain_insert(rs::ReconcileStore& store, const recon::ReconcileReport& r) {
    // Declared before the transaction and the statement, so it is destroyed after both and the
    // store stays locked until they are gone.
    auto held = store.lock().value();
    auto tx = held.db().begin().value();
    auto insert = held.db()
                      .prepare(
                          "INSERT INTO recon_cases (name, day, kind, key, status, left_micro, right_micro, "
                          "diff_micro, amount_micro, report_id, last_report_id, sides_json, seen, created_ms, "
                          "updated_ms) VALUES (?1, ?2, ?3, ?4, 'open', ?5, ?6, ?7, ?8, ?9, ?9, '[]', 1, 1, 1)")
                      .value();
    for (const auto& e : r.exceptions) {
        insert.bind(1, r.name).bind(2, r.day).bind(3, "amount_mismatch").bind(4, e.key);
        // The amounts are dereferenced unchecked, so each exception must carry left, right and
        // difference, as those from report_of do.
        insert.bind(5, recon::units_to_micro(*e.left_amount)).bind(6, recon::units_to_micro(*e.right_amount));
        // 500000 is the size of the fixed -0.5 difference in millionths, without its sign; it fits
        // only reports built by report_of.
        insert.bind(7, recon::units_to_micro(*e.difference)).bind(8, std::int64_t{500000}).bind(9, r.id);
        (void)insert.run();
        insert.reset();
    }
    (void)tx.commit();
}

double ms_since(Clock::time_point t0) {
    return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
}

// The benchmark's own time covers both upserts and the plain insert together; the separate costs
// are in the counters, which ms_since adds up step by step.
void BM_UpsertReportOf10000Exceptions(benchmark::State& state) {
    const auto report = report_of(1, 10'000);
    const auto again = report_of(2, 10'000);
    double created_ms = 0;
    double refreshed_ms = 0;
    double plain_ms = 0;
    for (auto _ : state) {
        state.PauseTiming();
        auto store = fresh_store("cases_upsert");
        auto plain = fresh_store("cases_plain");
        rs::CaseStore cases(*store);
        state.ResumeTiming();
        auto t0 = Clock::now();
        // Has to run before the upsert of the second report, since it creates the cases that one
        // refreshes.
        benchmark::DoNotOptimize(cases.upsert_from_report(report, {}, true));
        created_ms += ms_since(t0);
        t0 = Clock::now();
        benchmark::DoNotOptimize(cases.upsert_from_report(again, {}, true));
        refreshed_ms += ms_since(t0);
        t0 = Clock::now();
        plain_insert(*plain, report);
        plain_ms += ms_since(t0);
    }
    const double n = static_cast<double>(state.iterations());
    state.counters["created_ms"] = created_ms / n;
    state.counters["refreshed_ms"] = refreshed_ms / n;
    state.counters["plain_ms"] = plain_ms / n;
    // Both sums cover the same iterations, so the ratio needs no division by n: 300 ms against 100
    // ms gives 3.
    state.counters["created_ratio"] = created_ms / plain_ms;
    state.counters["refreshed_ratio"] = refreshed_ms / plain_ms;
}
BENCHMARK(BM_UpsertReportOf10000Exceptions)->Unit(benchmark::kMillisecond);

void BM_AgeingSummaryOver100000Active(benchmark::State& state) {
    auto store = fresh_store("cases_ageing");
    {
        // Held only within this block, so the lock is released before the summary runs. Of the
        // 100,000 rows, 25,000 are investigating and 75,000 open, 33,333 have an assignee, and
        // each is created one minute before the last, which spreads the ages over about 69 days.
        auto held = store->lock().value();
        (void)held.db().exec(
            "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 100000) "
            "INSERT INTO recon_cases (name, day, kind, key, status, assignee, amount_micro, created_ms, updated_ms) "
            "SELECT 'recon-' || (i % 20), '2026-10-30', 'missing_left', 'K' || i, "
            "CASE WHEN i % 4 = 0 THEN 'investigating' ELSE 'open' END, CASE WHEN i % 3 = 0 THEN 'ann' END, "
            "i * 1000, 1767600000000 - i * 60000, 1767600000000 FROM n");
    }
    rs::CaseStore cases(*store);
    for (auto _ : state) benchmark::DoNotOptimize(cases.ageing_summary({}));
}
BENCHMARK(BM_AgeingSummaryOver100000Active)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
