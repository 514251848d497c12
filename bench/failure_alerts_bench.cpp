// Pipeline-failure alerts on the record path: `report` of a failure that is
// only counted (its node alerted already) with 1,000 known nodes, beside the
// same call with alerts off (no Alerter, nowhere to send); and a burst of
// 100,000 failures over 100 nodes from 8 threads, with the alerts it let
// through and the mean time of one call (an upper bound of the lock hold
// when the threads do not meet).
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "alerts/alerts_registry.hpp"

namespace {

using namespace kelm::alerts;

constexpr std::int64_t kNow = 1767614400000;  // 2026-01-05T12:00:00Z

std::vector<std::string> node_ids(int n) {
    std::vector<std::string> out;
    for (int i = 0; i < n; ++i) out.push_back("node-" + std::to_string(i));
    return out;
}

PipelineFailureEvent failure_of(const std::string& node) {
    return PipelineFailureEvent{.stage = "fail",
                                .flow = "line-1",
                                .node_id = node,
                                .node_kind = "transform",
                                .source = "opcua",
                                .machine_id = "press-7",
                                .message = "script threw: value out of range",
                                .invocation_id = 42};
}

std::unique_ptr<AlertsRegistry> registry(bool alerts_on, std::shared_ptr<std::atomic<std::uint64_t>> dispatched) {
    auto r = std::make_unique<AlertsRegistry>();
    r->now_ms = [] { return kNow; };
    r->siem_alerts_on = [] { return false; };
    r->insight_store_open = [alerts_on] { return alerts_on; };
    r->dispatch_override = [dispatched](kelm::core::Alert) { dispatched->fetch_add(1); };
    return r;
}

void report_counted(benchmark::State& state, bool alerts_on) {
    const auto ids = node_ids(1000);
    auto dispatched = std::make_shared<std::atomic<std::uint64_t>>(0);
    auto r = registry(alerts_on, dispatched);
    // Every node known: all later failures fall inside their window.
    for (const auto& id : ids) r->failures().report(failure_of(id));
    std::vector<PipelineFailureEvent> events;
    for (const auto& id : ids) events.push_back(failure_of(id));
    std::size_t i = 0;
    for (auto _ : state) r->failures().report(events[i++ % events.size()]);
    state.SetItemsProcessed(state.iterations());
    state.counters["tracked_nodes"] = static_cast<double>(r->failures().tracked_nodes());
}

void BM_ReportCountedFailure(benchmark::State& state) { report_counted(state, true); }
BENCHMARK(BM_ReportCountedFailure);

void BM_ReportWithAlertsOff(benchmark::State& state) { report_counted(state, false); }
BENCHMARK(BM_ReportWithAlertsOff);

struct Burst {
    std::vector<std::string> ids = node_ids(100);
    std::shared_ptr<std::atomic<std::uint64_t>> dispatched = std::make_shared<std::atomic<std::uint64_t>>(0);
    std::unique_ptr<AlertsRegistry> r = registry(true, dispatched);
    std::atomic<std::int64_t> call_ns{0};
};

Burst* burst = nullptr;

void BM_Burst100kFrom8Threads(benchmark::State& state) {
    if (state.thread_index() == 0) burst = new Burst();
    std::vector<PipelineFailureEvent> events;
    // Filled inside the loop: the first thread builds the registry before it.
    for (auto _ : state) {
        if (events.empty())
            for (const auto& id : burst->ids) events.push_back(failure_of(id));
        const auto start = std::chrono::steady_clock::now();
        for (int k = 0; k < 12'500; ++k)
            burst->r->failures().report(events[(static_cast<std::size_t>(state.thread_index()) * 13 + k) % 100]);
        burst->call_ns += std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - start)
                              .count();
    }
    state.SetItemsProcessed(state.iterations() * 12'500);
    if (state.thread_index() == 0) {
        const double calls = static_cast<double>(state.iterations()) * 12'500 * state.threads();
        state.counters["alerts_dispatched"] = static_cast<double>(burst->dispatched->load());
        state.counters["mean_call_ns"] = static_cast<double>(burst->call_ns.load()) / calls;
        delete burst;
        burst = nullptr;
    }
}
BENCHMARK(BM_Burst100kFrom8Threads)->Threads(8)->Iterations(1)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
