// The line board and the lot recall over a large job log: build_line_board
// for 40 printers on 8 lines over 2 million job rows (ms per board; line
// screens refresh it every few seconds), beside its two aggregate queries
// alone as the baseline; and a recall of one lot of 100,000 jobs (ms, with
// the peak resident memory of the run as `peak_rss_mib`).
#include <benchmark/benchmark.h>

#include <fstream>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "assurance/engine/assurance_engine.hpp"
#include "assurance/engine/line_board.hpp"
#include "bench_files.hpp"
#include "db/connection.hpp"
#include "db/statement.hpp"
#include "printer/joblog/lot_recall.hpp"

namespace {

using kelm::assurance::AssuranceConfig;
using kelm::assurance::AssuranceEngine;

constexpr int kPrinters = 40;
constexpr int kPerLine = 5;
constexpr std::int64_t kRows = 2'000'000;
constexpr int kLots = 20;  // 100,000 jobs each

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

struct Fixture {
    kelm::printer::JobLogRef log;
    std::shared_ptr<AssuranceEngine> engine;
    std::vector<kelm::printer::PrinterSnapshot> printers;
    kelm::core::Instant now;
};

// The rows span the week before now, one every 0.3 s, so the day's window
// holds a share of them as it would on a busy line.
const Fixture& fixture() {
    static const Fixture f = [] {
        Fixture out;
        out.now = kelm::core::Instant::now();
        out.log = kelm::printer::JobLog::open(kelm::bench::fresh_db("line_board.db").string(), nullptr).value();
        {
            auto held = out.log->hold();
            auto s = held.prepare(
                "WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < ?1 - 1) "
                "INSERT INTO printer_jobs (ts, printer_id, source, fields_json, status, detail, duration_ms, line, "
                "lot, code, confirmation, verify_state) "
                "SELECT strftime('%Y-%m-%dT%H:%M:%fZ', ?2 - (?1 - i) * 0.3, 'unixepoch'), 'P' || (i % ?3), 'flow', "
                "'{}', CASE WHEN i % 50 = 0 THEN 'timeout' ELSE 'ok' END, '', 3, 'L' || ((i % ?3) / ?4), "
                "'LOT-' || (i % ?5), 'C' || i, 'sent', CASE WHEN i % 3 = 0 THEN 'verified' ELSE 'none' END FROM n");
            if (!s) throw std::runtime_error(s.error().message);
            s->bind(1, kRows)
                .bind(2, out.now.seconds)
                .bind(3, std::int64_t{kPrinters})
                .bind(4, std::int64_t{kPerLine})
                .bind(5, std::int64_t{kLots});
            if (auto done = s->run(); !done) throw std::runtime_error(done.error().message);
        }
        out.engine = std::make_shared<AssuranceEngine>(AssuranceConfig{}, out.log, [](kelm::core::Alert) {});
        for (int i = 0; i < kPrinters; ++i) {
            const auto id = "P" + std::to_string(i);
            auto config = kelm::printer::PrinterConfig::from_json_text(
                R"({"id":")" + id + R"(","protocol":"tsc","line":"L)" + std::to_string(i / kPerLine) +
                R"(","transport":{"kind":"tcp","host":"127.0.0.1","port":9100}})");
            if (!config) throw std::runtime_error(config.error().with_path());
            kelm::printer::PrinterSnapshot snap;
            snap.config = std::move(*config);
            out.printers.push_back(std::move(snap));
        }
        return out;
    }();
    return f;
}

void BM_LineBoard(benchmark::State& state) {
    const auto& f = fixture();
    for (auto _ : state) {
        auto board = kelm::assurance::build_line_board(*f.engine, f.printers, std::nullopt, f.now);
        if (!board) state.SkipWithError(board.error().chain().c_str());
        benchmark::DoNotOptimize(board);
    }
}
BENCHMARK(BM_LineBoard)->Unit(benchmark::kMillisecond);

// The two aggregates alone: everything else on the board is single-row.
void BM_BoardAggregatesAlone(benchmark::State& state) {
    const auto& f = fixture();
    const auto window = kelm::assurance::board_window(f.engine->settings(), f.now);
    auto hour_ago = f.now;
    hour_ago.seconds -= 3600;
    for (auto _ : state) {
        auto day = f.log->counts_by_printer(std::nullopt, kelm::printer::job_log_time(window.from), std::nullopt);
        auto hour = f.log->counts_by_printer(std::nullopt, kelm::printer::job_log_time(hour_ago), std::nullopt);
        if (!day || !hour) state.SkipWithError("count query failed");
        benchmark::DoNotOptimize(day);
        benchmark::DoNotOptimize(hour);
    }
}
BENCHMARK(BM_BoardAggregatesAlone)->Unit(benchmark::kMillisecond);

void BM_LotRecall100k(benchmark::State& state) {
    const auto& f = fixture();
    kelm::printer::JobLogQuery filter;
    filter.lot_or_batch = "LOT-7";
    std::int64_t peak = 0;
    for (auto _ : state) {
        reset_peak_rss();
        auto recall = kelm::printer::build_lot_recall(*f.log, "LOT-7", filter);
        if (!recall) state.SkipWithError(recall.error().chain().c_str());
        benchmark::DoNotOptimize(recall);
        peak = std::max(peak, peak_rss_kib());
    }
    state.counters["peak_rss_mib"] = static_cast<double>(peak) / 1024.0;
}
BENCHMARK(BM_LotRecall100k)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
