// The line-assurance engine's scan matching: on_scan per second with 1,000
// pending verifications over 20 printers (an exact hit on the last job of
// the list, a mismatch, an unexpected scan) against a baseline of on_scan
// with nothing pending in the same run; expect_scan with a full early-scan
// queue. These engines have no job log, so each iteration is the engine's
// in-memory decision alone, which is what the engine lock is held for: the
// per-iteration time is the lock hold time. `with_journal` runs the
// unexpected scan over a job log on a file, whose journal row is written
// after the lock is released.
#include <benchmark/benchmark.h>

#include <memory>
#include <string>

#include "assurance/engine/assurance_engine.hpp"
#include "bench_files.hpp"

namespace {

using kelm::assurance::AssuranceConfig;
using kelm::assurance::AssuranceEngine;
using kelm::assurance::Clock;
using kelm::assurance::PendingVerification;
using kelm::assurance::ScanBody;

constexpr int kPending = 1000;
constexpr int kPrinters = 20;

std::string printer_of(int i) {
    return "P" + std::to_string(i % kPrinters);
}

PendingVerification pending_of(int i, Clock::time_point deadline) {
    return PendingVerification{printer_of(i), "CODE-" + std::to_string(i), {}, "L" + std::to_string(i % kPrinters),
                               std::nullopt, deadline, i + 1};
}

std::shared_ptr<AssuranceEngine> engine_with_pending(int count, Clock::time_point now,
                                                     kelm::printer::JobLogRef job_log = nullptr) {
    auto engine = std::make_shared<AssuranceEngine>(AssuranceConfig{}, std::move(job_log), [](kelm::core::Alert) {});
    for (int i = 0; i < count; ++i) engine->expect_scan(pending_of(i, now + std::chrono::hours(1)), now);
    return engine;
}

void BM_OnScanNothingPending(benchmark::State& state) {
    const auto now = Clock::now();
    auto engine = engine_with_pending(0, now);
    const ScanBody scan{"CODE-X", "P1", std::nullopt, std::nullopt};
    for (auto _ : state) benchmark::DoNotOptimize(engine->on_scan(scan, now));
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_OnScanNothingPending);

void BM_OnScanExactHitAtTheEnd(benchmark::State& state) {
    const auto now = Clock::now();
    auto engine = engine_with_pending(kPending, now);
    const int last = kPending - 1;
    const ScanBody scan{"CODE-" + std::to_string(last), printer_of(last), std::nullopt, std::nullopt};
    for (auto _ : state) {
        benchmark::DoNotOptimize(engine->on_scan(scan, now));
        state.PauseTiming();
        engine->expect_scan(pending_of(last, now + std::chrono::hours(1)), now);
        state.ResumeTiming();
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_OnScanExactHitAtTheEnd);

void BM_OnScanMismatch(benchmark::State& state) {
    const auto now = Clock::now();
    auto engine = engine_with_pending(kPending, now);
    // Fits the oldest job of the last printer; the exact pass walks all.
    const ScanBody scan{"WRONG", printer_of(kPrinters - 1), std::nullopt, std::nullopt};
    for (auto _ : state) {
        benchmark::DoNotOptimize(engine->on_scan(scan, now));
        state.PauseTiming();
        engine->expect_scan(pending_of(kPrinters - 1, now + std::chrono::hours(1)), now);
        state.ResumeTiming();
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_OnScanMismatch);

void BM_OnScanUnexpected(benchmark::State& state) {
    const auto now = Clock::now();
    auto engine = engine_with_pending(kPending, now);
    const ScanBody scan{"CODE-X", "nobody", std::nullopt, std::nullopt};
    for (auto _ : state) benchmark::DoNotOptimize(engine->on_scan(scan, now));
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_OnScanUnexpected);

void BM_OnScanUnexpectedWithJournal(benchmark::State& state) {
    const auto now = Clock::now();
    auto job_log =
        kelm::printer::JobLog::open(kelm::bench::fresh_db("assurance_scan.db").string(), nullptr).value();
    auto engine = engine_with_pending(kPending, now, job_log);
    const ScanBody scan{"CODE-X", "nobody", std::nullopt, std::nullopt};
    for (auto _ : state) benchmark::DoNotOptimize(engine->on_scan(scan, now));
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_OnScanUnexpectedWithJournal);

void BM_ExpectScanFullEarlyQueue(benchmark::State& state) {
    const auto now = Clock::now();
    auto engine = engine_with_pending(0, now);
    for (int i = 0; i < 256; ++i) engine->on_scan({"EARLY-" + std::to_string(i), "P1", std::nullopt, std::nullopt}, now);
    // Already past their deadline, so the sweep can empty the list.
    int n = 0;
    for (auto _ : state) {
        engine->expect_scan(pending_of(n++, now - std::chrono::seconds(1)), now);
        if (n % 1000 == 0) {
            state.PauseTiming();
            engine->expire_overdue(now);
            state.ResumeTiming();
        }
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ExpectScanFullEarlyQueue);

}  // namespace

BENCHMARK_MAIN();
