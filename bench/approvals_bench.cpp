// The approvals store on a file: a park with a dedupe key while 1,000
// approvals are pending (the look-up and insert an approve node makes per
// record), and one sweep over 10,000 pending approvals of which 1,000 are
// due to time out (the worker's tick), in milliseconds.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>

#include "bench_files.hpp"
#include "flow/approvals/approval_store.hpp"

namespace {

using kelm::pipeline::approvals::ApprovalStore;
using kelm::pipeline::approvals::ParkRequest;

// The store takes a data folder, not a file: an empty one per call, since the
// benchmark library runs each case more than once.
std::shared_ptr<ApprovalStore> fresh_store(const char* name) {
    const auto dir = kelm::bench::fresh_db("approvals").parent_path() / name;
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
    return ApprovalStore::open_file(dir, nullptr).value();
}

ParkRequest request(std::int64_t n) {
    ParkRequest r;
    r.node_id = "approve-payment";
    r.pipeline = "payments:*";
    r.source = "payments";
    r.machine_id = "gateway";
    r.frame_ts = kelm::core::Instant::now();
    r.value = {{"order", "A-" + std::to_string(n)}, {"total", 125000.5}, {"currency", "IDR"}};
    r.title = "Pay A-" + std::to_string(n);
    r.dedupe_key = "A-" + std::to_string(n);
    return r;
}

void BM_ParkWithKeyAt1000Pending(benchmark::State& state) {
    auto store = fresh_store("approvals_park");
    std::int64_t n = 0;
    for (; n < 1000; ++n) (void)store->park(request(n));
    for (auto _ : state) benchmark::DoNotOptimize(store->park(request(n++)));
}
BENCHMARK(BM_ParkWithKeyAt1000Pending)->Unit(benchmark::kMillisecond);

void BM_SweepTickOver10000Pending(benchmark::State& state) {
    for (auto _ : state) {
        state.PauseTiming();
        auto store = fresh_store("approvals_sweep");
        const std::int64_t t0 = store->now_ms();
        for (std::int64_t n = 0; n < 10000; ++n) {
            auto r = request(n);
            r.dedupe_key.reset();
            r.timeout_ms = n % 10 == 0 ? 1 : 86'400'000;
            (void)store->park(r);
        }
        state.ResumeTiming();
        benchmark::DoNotOptimize(store->sweep(t0 + 60'000));
    }
}
BENCHMARK(BM_SweepTickOver10000Pending)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace

BENCHMARK_MAIN();
