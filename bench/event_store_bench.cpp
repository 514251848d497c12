// The event history's write and read paths: inserts per second through
// EventStore::insert into a file in WAL mode, without a master key (the
// baseline) and with one (each envelope sealed before the lock), and one
// 500-row query of the log with every envelope masked as the log route
// masks it. The live feed's fan-out is bench/ws_events/run.sh.
#include <benchmark/benchmark.h>

#include <filesystem>
#include <string>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "bench_files.hpp"
#include "events/event_catalogue.hpp"
#include "events/event_store.hpp"
#include "privacy/masking.hpp"

namespace {

using kelm::events::BusinessEvent;
using kelm::events::EventStore;

BusinessEvent guest_event(std::int64_t i) {
    BusinessEvent e;
    e.event_id = fmt::format("evt-{:012}", i);
    e.type = "guest.updated";
    e.source = "crm";
    e.occurred_at = kelm::core::Instant::now();
    e.subject = fmt::format("G-{}", i % 1000);
    e.data = {{"guest_id", *e.subject},
              {"full_name", "Ayu Lestari"},
              {"email", "ayu.lestari@example.com"},
              {"phone", "+62811000123"},
              {"member_id", "M-5521"},
              {"marketing_consent", true}};
    return e;
}

std::shared_ptr<EventStore> fresh_store(bool sealed) {
    kelm::secrets::MasterKeyRef key;
    if (sealed)
        key = std::make_shared<const kelm::secrets::MasterKey>(
            kelm::secrets::MasterKey::from_secret("event store benchmark master key").value());
    return EventStore::open_file(kelm::bench::fresh_db(sealed ? "events-sealed.db" : "events.db"), key).value();
}

void BM_Insert(benchmark::State& state) {
    auto store = fresh_store(state.range(0) != 0);
    std::int64_t i = 0;
    for (auto _ : state) benchmark::DoNotOptimize(store->insert(guest_event(i++)));
    state.SetItemsProcessed(i);
}
BENCHMARK(BM_Insert)->Arg(0)->Arg(1)->ArgName("sealed")->Unit(benchmark::kMicrosecond);

void BM_MaskedLogPage(benchmark::State& state) {
    kelm::events::install_event_catalogue(std::filesystem::path("/nonexistent-bench-dir"));
    auto store = fresh_store(state.range(0) != 0);
    for (std::int64_t i = 0; i < 1000; ++i) (void)store->insert(guest_event(i));
    for (auto _ : state) {
        auto page = store->query({.limit = 500}).value();
        for (auto& envelope : page) kelm::privacy::redact_value(envelope);
        benchmark::DoNotOptimize(page);
    }
    state.SetItemsProcessed(state.iterations() * 500);
}
BENCHMARK(BM_MaskedLogPage)->Arg(0)->Arg(1)->ArgName("sealed")->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
