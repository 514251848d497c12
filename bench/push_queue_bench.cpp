// Records per second into push_queue.db through the push queue writer, on
// its two producer roads (a producer that asks to hear when its record is
// stored, and the hand-off that asks nothing), beside a plain SQLite loop
// that inserts the same payloads with one prepared statement in WAL mode,
// 2000 rows a transaction, as the writer does at best. Each writer figure
// carries `vs_plain`: its rate divided by the plain loop's.
#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "bench_files.hpp"
#include "bench_records.hpp"
#include "core/machine_record.hpp"
#include "db/connection.hpp"
#include "sinks/push_queue/push_queue.hpp"
#include "sinks/push_queue/push_queue_writer.hpp"

namespace {

namespace pq = kelm::sinks::push_queue;

constexpr int kRows = 20000;
constexpr int kProducers = 4;

using kelm::bench::fresh_db;

const std::vector<std::string>& payloads() {
    static const std::vector<std::string> out = kelm::bench::record_texts(kRows);
    return out;
}

std::shared_ptr<pq::PushQueue> fresh_queue(const char* name) {
    auto path = fresh_db(name);
    return pq::PushQueueStore::open(kelm::db::Connection::open(path.string()).value(), 0, true, nullptr).value();
}

// Rows per second of the plain loop, the best of three runs.
double plain_rate() {
    static const double rate = [] {
        const auto& rows = payloads();
        double best = 0;
        for (int run = 0; run < 3; ++run) {
            auto path = fresh_db("plain.db");
            // Same schema and pragmas as the queue.
            { fresh_queue("plain.db"); }
            sqlite3* db = nullptr;
            sqlite3_open(path.c_str(), &db);
            sqlite3_exec(db, "PRAGMA journal_mode=WAL; PRAGMA synchronous=NORMAL;", nullptr, nullptr, nullptr);
            sqlite3_stmt* s = nullptr;
            sqlite3_prepare_v2(db,
                               "INSERT INTO push_queue (payload, enqueued_ms, kind, pending, len) VALUES "
                               "(?1, ?2, 0, 0, ?3)",
                               -1, &s, nullptr);
            const auto start = std::chrono::steady_clock::now();
            for (std::size_t i = 0; i < rows.size(); i += pq::kMaxPassRows) {
                sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr);
                for (std::size_t j = i; j < std::min(rows.size(), i + pq::kMaxPassRows); ++j) {
                    sqlite3_bind_text(s, 1, rows[j].data(), static_cast<int>(rows[j].size()), SQLITE_STATIC);
                    sqlite3_bind_int64(s, 2, 1'700'000'000'000);
                    sqlite3_bind_int64(s, 3, static_cast<sqlite3_int64>(rows[j].size()));
                    sqlite3_step(s);
                    sqlite3_reset(s);
                }
                sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
            }
            const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
            sqlite3_finalize(s);
            sqlite3_close(db);
            best = std::max(best, static_cast<double>(rows.size()) / took.count());
        }
        return best;
    }();
    return rate;
}

// `seconds` is the timed part of every iteration together.
void report(benchmark::State& state, double seconds) {
    state.SetItemsProcessed(state.iterations() * kRows);
    const double rate = static_cast<double>(state.iterations()) * kRows / seconds;
    state.counters["vs_plain"] = rate / plain_rate();
}

// Producers on their own threads, each record answered once stored.
void BM_WriterAwaitStore(benchmark::State& state) {
    const auto& rows = payloads();
    double seconds = 0;
    for (auto _ : state) {
        state.PauseTiming();
        auto queue = fresh_queue("await.db");
        pq::PushQueueWriter writer(queue, {});
        writer.start();
        std::atomic<int> answered{0};
        state.ResumeTiming();
        const auto start = std::chrono::steady_clock::now();
        std::vector<std::thread> producers;
        for (int p = 0; p < kProducers; ++p) {
            producers.emplace_back([&, p] {
                for (int i = p; i < kRows; i += kProducers) {
                    writer.async_store({rows[i]}, 0, [&](kelm::Result<void>) { answered.fetch_add(1); });
                }
            });
        }
        for (auto& t : producers) t.join();
        while (answered.load() < kRows) std::this_thread::yield();
        seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    }
    report(state, seconds);
}

// The hand-off that asks for nothing; a full channel is tried again.
void BM_WriterHandOff(benchmark::State& state) {
    const auto& rows = payloads();
    double seconds = 0;
    for (auto _ : state) {
        state.PauseTiming();
        auto queue = fresh_queue("handoff.db");
        pq::PushQueueWriter writer(queue, {});
        writer.start();
        state.ResumeTiming();
        const auto start = std::chrono::steady_clock::now();
        for (const auto& row : rows) {
            std::vector<std::string> one{row};
            while (writer.hand_off(one) != pq::SendStatus::sent) std::this_thread::yield();
        }
        (void)writer.flush_wait();
        seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    }
    report(state, seconds);
}

void BM_PlainSqliteWal(benchmark::State& state) {
    for (auto _ : state) benchmark::DoNotOptimize(plain_rate());
    state.counters["rows_per_second"] = plain_rate();
}

BENCHMARK(BM_WriterAwaitStore)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_WriterHandOff)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_PlainSqliteWal)->Iterations(1);

}  // namespace

BENCHMARK_MAIN();
