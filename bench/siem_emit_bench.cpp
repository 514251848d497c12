// What SIEM export costs its producers: emit_siem_event calls per second
// from 8 threads into 3 sinks whose queues are full (every call drops and
// counts) and while a worker drains them, against the same loop that only
// builds the event; and the producer's test of a switched-off stream.
#include <atomic>
#include <memory>
#include <thread>

#include <benchmark/benchmark.h>

#include "siem/siem_export.hpp"
#include "siem/siem_worker.hpp"

namespace {

using namespace kelm::siem;

SiemExporter& exporter() {
    static auto* e = [] {
        auto* made = new SiemExporter;
        for (const char* label : {"a", "b", "c"}) {
            made->handles.push_back(SiemSinkHandle{label, "webhook", std::make_shared<SiemQueue>(10000),
                                                   std::make_shared<SiemSinkStats>(), {true, true, true}});
        }
        return made;
    }();
    return *e;
}

SiemEvent make_event() {
    return SiemEvent::create(SiemStream::logs, 4, "GET /api/flow 502 from erp.example.com", {{"target", "bench"}});
}

void fill_queues() {
    for (auto& h : exporter().handles)
        while (h.queue->try_push(std::make_shared<const SiemEvent>(make_event()))) {
        }
}

// The loop without the call: building the event alone.
void BuildEventOnly(benchmark::State& state) {
    for (auto _ : state) {
        auto e = make_event();
        benchmark::DoNotOptimize(e);
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BuildEventOnly)->Threads(8)->UseRealTime();

void EmitIntoFullQueues(benchmark::State& state) {
    if (state.thread_index() == 0) fill_queues();
    for (auto _ : state) exporter().emit(make_event());
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(EmitIntoFullQueues)->Threads(8)->UseRealTime();

// One thread per queue empties it as fast as it can while 8 threads emit.
void EmitWhileDraining(benchmark::State& state) {
    static std::atomic<bool> draining{false};
    static std::vector<std::thread> drainers;
    if (state.thread_index() == 0) {
        draining = true;
        for (auto& h : exporter().handles) {
            drainers.emplace_back([q = h.queue] {
                std::vector<SiemEventPtr> pending;
                while (draining.load(std::memory_order_relaxed)) {
                    drain_siem_queue(*q, pending);
                    pending.clear();
                }
            });
        }
    }
    for (auto _ : state) exporter().emit(make_event());
    state.SetItemsProcessed(state.iterations());
    if (state.thread_index() == 0) {
        draining = false;
        for (auto& t : drainers) t.join();
        drainers.clear();
    }
}
BENCHMARK(EmitWhileDraining)->Threads(8)->UseRealTime();

// A producer whose stream no sink takes pays for one load.
void SwitchedOffStream(benchmark::State& state) {
    for (auto _ : state) {
        if (siem_logs_on()) emit_siem_event(make_event());
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(SwitchedOffStream)->Threads(8)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
