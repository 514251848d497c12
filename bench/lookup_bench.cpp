// The lookup store on a file: resolve calls per second on a 100,000-entry
// table (a lookup node makes one per record), beside table_info calls on the
// same table (each counts the table's entries); and a CSV import of 100,000
// rows of 20 columns in merge and replace mode and as a dry run, with the
// peak resident memory of each run as `peak_rss_mib`.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "bench_files.hpp"
#include "bench_memory.hpp"
#include "lookups/lookup_store.hpp"

namespace {

using kelm::lookups::LookupImportMode;
using kelm::lookups::LookupStore;

constexpr int kEntries = 100000;
constexpr int kImportRows = 100000;
constexpr int kImportColumns = 20;

std::string key_of(int i) {
    return "pos:G-" + std::to_string(1000000 + i);
}

// One store with a 100,000-entry table, built once for the resolve runs.
std::shared_ptr<LookupStore> filled_store() {
    static const auto store = [] {
        auto s = LookupStore::open(kelm::bench::fresh_db("lookup_resolve.db").string()).value();
        std::vector<kelm::release::LookupRow> rows;
        rows.reserve(kEntries);
        for (int i = 0; i < kEntries; ++i)
            rows.push_back({key_of(i),
                            {{"canonical_id", "GUEST-" + std::to_string(i)}, {"tier", i % 3}, {"active", true}}});
        (void)s->upsert_entries("xref_guest", rows).value();
        return s;
    }();
    return store;
}

void BM_Resolve(benchmark::State& state) {
    auto store = filled_store();
    std::mt19937 pick(7);
    std::uniform_int_distribution<int> any(0, kEntries - 1);
    std::vector<std::string> keys;
    for (int i = 0; i < 4096; ++i) keys.push_back(key_of(any(pick)));
    std::size_t i = 0;
    for (auto _ : state) {
        auto got = store->resolve("xref_guest", keys[i++ & 4095]);
        benchmark::DoNotOptimize(got);
    }
    state.SetItemsProcessed(state.iterations());
}

void BM_TableInfo(benchmark::State& state) {
    auto store = filled_store();
    for (auto _ : state) {
        auto got = store->table_info("xref_guest");
        benchmark::DoNotOptimize(got);
    }
    state.SetItemsProcessed(state.iterations());
}

std::string import_file() {
    std::string text = "key";
    for (int c = 0; c < kImportColumns; ++c) text += ",col" + std::to_string(c);
    text += '\n';
    for (int r = 0; r < kImportRows; ++r) {
        text += "K" + std::to_string(1000000 + r);
        for (int c = 0; c < kImportColumns; ++c) text += ",value " + std::to_string(r * kImportColumns + c);
        text += '\n';
    }
    return text;
}

void BM_ImportCsv(benchmark::State& state) {
    const auto mode = state.range(0) == 0 ? LookupImportMode::merge : LookupImportMode::replace;
    const bool dry_run = state.range(1) != 0;
    const std::string text = import_file();
    auto store = LookupStore::open(kelm::bench::fresh_db("lookup_import.db").string()).value();
    (void)store->upsert_table("bench", kelm::release::LookupKind::codelist, "", "", std::nullopt).value();
    // Merge and replace meet a table that already holds every key.
    (void)store->import_csv("bench", text, LookupImportMode::replace, false).value();
    std::int64_t peak = 0;
    for (auto _ : state) {
        kelm::bench::reset_peak_rss();
        auto report = store->import_csv("bench", text, mode, dry_run).value();
        if (!report.ok) state.SkipWithError("the import file has findings");
        peak = std::max(peak, kelm::bench::peak_rss_kib());
    }
    state.counters["peak_rss_mib"] = static_cast<double>(peak) / 1024.0;
    state.SetItemsProcessed(state.iterations() * kImportRows);
}

}  // namespace

BENCHMARK(BM_Resolve);
BENCHMARK(BM_TableInfo);
BENCHMARK(BM_ImportCsv)
    ->ArgNames({"replace", "dry_run"})
    ->Args({0, 0})
    ->Args({1, 0})
    ->Args({0, 1})
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3);
BENCHMARK_MAIN();
