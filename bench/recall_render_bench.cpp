// The three forms of a lot recall of 100,000 jobs: the CSV download, the
// printable page and the JSON text the route writes (ms each, with the peak
// resident memory of the run as `peak_rss_mib`), beside lot_recall_of over
// the same rows, which every form needs first, as the baseline.
#include <benchmark/benchmark.h>

#include <fstream>
#include <string>
#include <vector>

#include "assurance/engine/recall_render.hpp"
#include "printer/joblog/lot_recall.hpp"

namespace {

constexpr int kJobs = 100'000;

std::int64_t peak_rss_kib() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind("VmHWM:", 0) == 0) return std::stoll(line.substr(6));
    return 0;
}

void reset_peak_rss() {
    std::ofstream("/proc/self/clear_refs") << "5";
}

// Every 50th job failed and every 7th unverified, so the failure list is
// a real share of the page.
std::vector<kelm::printer::JobRecord> rows() {
    std::vector<kelm::printer::JobRecord> out;
    out.reserve(kJobs);
    for (int i = 1; i <= kJobs; ++i) {
        kelm::printer::JobRecord j;
        j.id = i;
        j.ts = "2026-10-30T08:00:00.000Z";
        j.printer_id = "P" + std::to_string(i % 40);
        j.line = "L" + std::to_string(i % 8);
        j.source = "flow";
        j.status = i % 50 == 0 ? "timeout" : "ok";
        j.detail = i % 50 == 0 ? "no answer within 400 ms" : "";
        j.confirmation = "sent";
        j.verify_state = i % 7 == 0 ? "unverified" : "verified";
        if (i % 7 == 0) j.verify_reason = "missed";
        j.lot = "LOT-7";
        j.order_ref = "ORD-1";
        j.product = "SKU-1";
        j.code = "C" + std::to_string(i);
        j.fields = {{"weight", "12.5"}, {"best_before", "2027-01-01"}};
        out.push_back(std::move(j));
    }
    return out;
}

const kelm::printer::LotRecall& report() {
    static const auto r = kelm::printer::lot_recall_of("LOT-7", rows());
    return r;
}

template <class Work>
void measured(benchmark::State& state, Work work) {
    std::int64_t peak = 0;
    for (auto _ : state) {
        reset_peak_rss();
        benchmark::DoNotOptimize(work());
        peak = std::max(peak, peak_rss_kib());
    }
    state.counters["peak_rss_mib"] = static_cast<double>(peak) / 1024.0;
}

void BM_LotRecallOf(benchmark::State& state) {
    const auto source = rows();
    measured(state, [&] { return kelm::printer::lot_recall_of("LOT-7", source); });
}
BENCHMARK(BM_LotRecallOf)->Unit(benchmark::kMillisecond);

void BM_RecallCsv(benchmark::State& state) {
    const auto& r = report();
    measured(state, [&] { return kelm::assurance::recall_csv(r.jobs); });
}
BENCHMARK(BM_RecallCsv)->Unit(benchmark::kMillisecond);

void BM_RecallHtml(benchmark::State& state) {
    const auto& r = report();
    measured(state, [&] { return kelm::assurance::recall_html(r); });
}
BENCHMARK(BM_RecallHtml)->Unit(benchmark::kMillisecond);

void BM_RecallJson(benchmark::State& state) {
    const auto& r = report();
    measured(state, [&] { return kelm::assurance::recall_report_json_text(r); });
}
BENCHMARK(BM_RecallJson)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
