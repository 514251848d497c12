// The insight store: record_call from 8 lanes over 1,000 keys beside the
// same calls through the engine's recorder without a store (the cost the
// lanes pay when insight is off); a flush of 10,000 keys into a table that
// already holds 48 hours of minutes (ms); and the SLA health view over
// "24h" and "90d" on 50 flows with 48 hours of minutes and 90 days of hours.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "bench_files.hpp"
#include "insight/sla/insight_recorder.hpp"
#include "insight/sla/sla_health.hpp"
#include "insight/store/insight_store.hpp"

namespace {

using namespace kelm::insight;

// Divides evenly by an hour (1767614400000 / 3,600,000 = 491,004), so times derived below by
// adding minutes or subtracting hours fall on whole minutes. Being fixed, it gives each run the
// same data.
constexpr std::int64_t kNow = 1767614400000;  // 2026-01-05T12:00:00Z
constexpr std::int64_t kMinute = 60'000;
constexpr std::int64_t kHour = 3'600'000;
constexpr int kKeys = 1000;
constexpr int kFlows = 50;

// The first caller builds the list; initialization of a static local makes other threads wait for
// it. Later reads need no lock because the list is const.
const std::vector<std::string>& keys() {
    static const auto all = [] {
        std::vector<std::string> out;
        for (int i = 0; i < kKeys; ++i) out.push_back("system-" + std::to_string(i) + ".example.com");
        return out;
    }();
    return all;
}

std::shared_ptr<InsightStore> record_store() {
    static const auto store = InsightStore::open(kelm::bench::fresh_db("insight_record.db"), {}).value();
    return store;
}

void BM_RecordCall(benchmark::State& state) {
    const auto store = record_store();
    // Spreads the starting keys: thread 0 begins at key 0 and thread 7 at 7 * 131 = 917, so the
    // threads don't walk the same keys in step.
    std::size_t i = static_cast<std::size_t>(state.thread_index()) * 131;
    for (auto _ : state) {
        store->record_call(BucketScope::System, keys()[i % kKeys], "http", 1200 + i % 5000, CallOutcome::Ok, 0, kNow);
        ++i;
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_RecordCall)->Threads(8);

void BM_RecordCallWithoutStore(benchmark::State& state) {
    // The first callback returns a null store, which is the case being timed. Keys, offsets and
    // values match BM_RecordCall so that the two results can be compared.
    StoreRecorder recorder([] { return std::shared_ptr<InsightStore>(); }, [] { return kNow; });
    std::size_t i = static_cast<std::size_t>(state.thread_index()) * 131;
    for (auto _ : state) {
        recorder.record_node_call(keys()[i % kKeys], 1200 + i % 5000, kelm::pipeline::executor::CallOutcome::Ok);
        ++i;
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_RecordCallWithoutStore)->Threads(8);

// 48 hours of minute rows for 50 flows, written through the store itself.
void fill_minutes(InsightStore& store, int flows) {
    // m runs from 0 to 2879, so the calls start at kNow - 48 hours and end one minute before kNow.
    // Errors fall on m = 0, 97, 194 and so on, 30 minutes in total, for all flows at once.
    for (std::int64_t m = 0; m < 48 * 60; ++m) {
        for (int f = 0; f < flows; ++f)
            store.record_call(BucketScope::Flow, "flow-" + std::to_string(f), "", 1000 + f * 37 + m % 900,
                              m % 97 == 0 ? CallOutcome::Error : CallOutcome::Ok, 0, kNow - 48 * kHour + m * kMinute);
        // Flushes after each hour of minutes, at m = 59, 119 and so on. That is 3,000 calls for 50
        // flows, instead of 144,000 held until the end.
        if (m % 60 == 59) (void)store.flush();
    }
    (void)store.flush();
}

void BM_Flush10kKeys(benchmark::State& state) {
    static const auto store = [] {
        auto s = InsightStore::open(kelm::bench::fresh_db("insight_flush.db"), {}).value();
        fill_minutes(*s, kFlows);
        return s;
    }();
    // Starts one minute after the last prefilled one and advances by a minute per iteration, so no
    // two flushes in a run carry the same minute.
    std::int64_t minute = kNow;
    for (auto _ : state) {
        // Recording is setup: 1,000 names with a digit from 0 to 9 appended make 10,000 distinct
        // keys. The clock runs for the flush alone.
        state.PauseTiming();
        for (const auto& key : keys())
            for (int part = 0; part < 10; ++part)
                store->record_call(BucketScope::System, key + std::to_string(part), "http", 900, CallOutcome::Ok, 0,
                                   minute);
        minute += kMinute;
        state.ResumeTiming();
        benchmark::DoNotOptimize(store->flush());
    }
    state.SetItemsProcessed(state.iterations() * kKeys * 10);
}
BENCHMARK(BM_Flush10kKeys)->Unit(benchmark::kMillisecond)->Iterations(5);

std::shared_ptr<InsightStore> health_store() {
    static const auto store = [] {
        auto s = InsightStore::open(kelm::bench::fresh_db("insight_health.db"), {}).value();
        fill_minutes(*s, kFlows);
        // 90 days of hour rows.
        auto db = s->connection()->lock().value();
        auto tx = db.begin().value();
        // h = 0 is kNow - 90 days and h = 2159 is one hour before kNow, which makes 108,000
        // inserts with 50 flows. They share one transaction, so the inserts don't commit one by
        // one.
        for (std::int64_t h = 0; h < 90 * 24; ++h)
            for (int f = 0; f < kFlows; ++f)
                (void)db.exec("INSERT OR REPLACE INTO bucket VALUES ('h', 'flow', 'flow-" + std::to_string(f) + "', " +
                              std::to_string(kNow - 90 * 24 * kHour + h * kHour) +
                              ", '', 60, 1, 0, 60000, 5000, '79:50,90:9,120:1')");
        (void)tx.commit();
        auto routes = std::make_shared<InsightRoutes>();
        // The ids repeat flow-0 to flow-49 from the rows, so routes and buckets name the same
        // flows.
        for (int f = 0; f < kFlows; ++f) routes->flows.push_back({"flow-" + std::to_string(f), "Flow", std::nullopt});
        s->set_routes(routes);
        return s;
    }();
    return store;
}

void BM_SlaHealth(benchmark::State& state, const char* range) {
    const auto store = health_store();
    for (auto _ : state) benchmark::DoNotOptimize(compute_sla_health(*store, range, kNow));
}
BENCHMARK_CAPTURE(BM_SlaHealth, range_24h, "24h")->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_SlaHealth, range_90d, "90d")->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
