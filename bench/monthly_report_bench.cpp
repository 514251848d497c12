// The monthly service report over a full month: 744 hours of 200 flows and
// 20 external systems with 500 alerts. Building the report, rendering its
// HTML page and all five CSV parts, beside the same month's flow and system
// range_totals alone, the reads the build cannot avoid (ms, peak resident
// memory as `peak_rss_mib`).
#include <benchmark/benchmark.h>

#include <cstdint>
#include <memory>
#include <string>

#include "bench_files.hpp"
#include "bench_memory.hpp"
#include "insight/report/monthly_report.hpp"
#include "insight/report/report_render.hpp"
#include "insight/store/insight_store.hpp"

namespace {

using namespace kelm::insight;

constexpr std::int64_t kJanuary = 1767225600000;  // 2026-01-01T00:00:00Z
// Lies after the end of January, so the month asked for below is already over.
constexpr std::int64_t kNow = 1770292800000;      // 2026-02-05T12:00:00Z
constexpr std::int64_t kHour = 3'600'000;
// 31 days of 24 hours.
constexpr int kHours = 744;
constexpr int kFlows = 200;
constexpr int kSystems = 20;
constexpr int kAlerts = 500;

// Filled on the first call and then shared by the three benchmarks, which only read from it. Each
// fetches it before its loop, so the filling is not timed.
std::shared_ptr<InsightStore> month_store() {
    static const auto store = [] {
        auto s = InsightStore::open(kelm::bench::fresh_db("monthly_report.db"), {}).value();
        auto db = s->connection()->lock().value();
        // One transaction covers all the inserts: 744 hours times 220 keys makes 163,680 bucket
        // rows, with the 500 alerts on top.
        auto tx = db.begin().value();
        // Prepared once and run again for each row; only scope, key, time and kind change. The
        // figures are the same in each bucket, and the counts after the colons add up to the
        // literal 60 (40 + 15 + 4 + 1).
        auto row = db.prepare("INSERT INTO bucket VALUES ('h', ?1, ?2, ?3, ?4, 60, 1, 1, 90000, 9000, "
                              "'79:40,90:15,100:4,120:1')")
                       .value();
        // The bind numbers follow the placeholders: ?3 is the time and ?4 the kind. Swapping them
        // here without changing the statement would put values in the wrong columns.
        const auto put = [&](const char* scope, const std::string& key, const char* kind, std::int64_t ts) {
            row.bind(1, scope).bind(2, key).bind(3, ts).bind(4, kind);
            (void)row.run();
            // The statement has to be reset before it can be bound and run for the next row.
            row.reset();
        };
        for (int h = 0; h < kHours; ++h) {
            // Hour 0 starts at midnight UTC on 1 January, hour 743 at 23:00 UTC on 31 January.
            const std::int64_t ts = kJanuary + h * kHour;
            for (int f = 0; f < kFlows; ++f) put("flow", "flow-" + std::to_string(f), "", ts);
            for (int k = 0; k < kSystems; ++k) put("system", "erp-" + std::to_string(k) + ".example.com", "http", ts);
        }
        // One alert an hour from the start of the month. The last, number 499, falls on 21 January
        // at 19:00 UTC, so all of them lie inside January.
        for (int a = 0; a < kAlerts; ++a)
            (void)db.exec("INSERT INTO alert_log (ts, severity, kind, title, message) VALUES (" +
                          std::to_string(kJanuary + a * kHour) + ", 'warning', 'sla', 'SLA breach', 'flow-1 slow')");
        (void)tx.commit();
        auto routes = std::make_shared<InsightRoutes>();
        for (int f = 0; f < kFlows; ++f) {
            InsightFlow flow{"flow-" + std::to_string(f), "Flow " + std::to_string(f), std::nullopt};
            // Flows 0, 4, 8 and so on get a target: 50 of the 200. The report therefore has flows
            // with and without one.
            if (f % 4 == 0) flow.sla = kelm::pipeline::model::SlaTarget{250.0, 0.995, std::nullopt, std::nullopt};
            routes->flows.push_back(std::move(flow));
        }
        s->set_routes(routes);
        return s;
    }();
    return store;
}

void BM_RangeTotalsBaseline(benchmark::State& state) {
    const auto store = month_store();
    // Midnight UTC on 1 February, where the last seeded hour ends.
    const std::int64_t to = kJanuary + kHours * kHour;
    std::int64_t peak = 0;
    for (auto _ : state) {
        // Reset in each iteration, so that a peak from filling the store or from an earlier
        // benchmark does not count. The largest value over the iterations is kept.
        kelm::bench::reset_peak_rss();
        benchmark::DoNotOptimize(store->range_totals(Resolution::Hour, BucketScope::Flow, kJanuary, to));
        benchmark::DoNotOptimize(store->range_totals(Resolution::Hour, BucketScope::System, kJanuary, to));
        peak = std::max(peak, kelm::bench::peak_rss_kib());
    }
    // The helper gives KiB; dividing by 1024 turns it into MiB.
    state.counters["peak_rss_mib"] = static_cast<double>(peak) / 1024.0;
}
BENCHMARK(BM_RangeTotalsBaseline)->Unit(benchmark::kMillisecond);

void BM_BuildMonthlyReport(benchmark::State& state) {
    const auto store = month_store();
    std::int64_t peak = 0;
    for (auto _ : state) {
        kelm::bench::reset_peak_rss();
        // The month is asked for in Berlin time, where January begins at 23:00 UTC on 31 December,
        // while the seeded hours follow UTC.
        auto report = build_monthly_report(*store, "Europe/Berlin", "Plant", "2026-01", kNow);
        if (!report) state.SkipWithError(report.error().message.c_str());
        benchmark::DoNotOptimize(report);
        peak = std::max(peak, kelm::bench::peak_rss_kib());
    }
    state.counters["peak_rss_mib"] = static_cast<double>(peak) / 1024.0;
}
BENCHMARK(BM_BuildMonthlyReport)->Unit(benchmark::kMillisecond);

void BM_BuildAndRenderAll(benchmark::State& state) {
    const auto store = month_store();
    std::int64_t peak = 0;
    for (auto _ : state) {
        kelm::bench::reset_peak_rss();
        auto report = build_monthly_report(*store, "Europe/Berlin", "Plant", "2026-01", kNow);
        if (!report) {
            state.SkipWithError(report.error().message.c_str());
            // Reporting the error does not leave the loop by itself, and the lines below
            // dereference the report.
            break;
        }
        // The page is a temporary, gone by the end of this statement, and so is each CSV part
        // below. The report itself stays alive throughout, so the peak covers it together with the
        // text being rendered.
        benchmark::DoNotOptimize(service_report_html(*report));
        for (const auto part : kReportCsvParts) benchmark::DoNotOptimize(service_report_csv(*report, part));
        peak = std::max(peak, kelm::bench::peak_rss_kib());
    }
    state.counters["peak_rss_mib"] = static_cast<double>(peak) / 1024.0;
}
BENCHMARK(BM_BuildAndRenderAll)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
