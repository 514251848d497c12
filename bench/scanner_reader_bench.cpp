// One scanner reader's throughput: codes per second from a loopback peer
// that writes 100,000 code lines at once, through the whole reader (decode,
// trim, the scanner's state under the engine lock, on_scan on the blocking
// pool, one code at a time), against a baseline in the same run of the
// link's read_until alone with no engine work. The engine has no job log,
// so the difference is the reader's own cost and the hop to the pool.
#include <benchmark/benchmark.h>

#include <string>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>

#include "assurance/engine/assurance_engine.hpp"
#include "assurance/engine/scanner_reader.hpp"
#include "printer/link/link_test_support.hpp"

namespace {

namespace asio = boost::asio;
using kelm::printer::link::PrinterLink;
using kelm::printer::link::testing::PeerConn;
using kelm::printer::link::testing::PeerEmulator;

constexpr int kLines = 100'000;

const std::string& all_lines() {
    static const std::string text = [] {
        std::string out;
        for (int i = 0; i < kLines; ++i) out += "CODE-" + std::to_string(i) + "\r\n";
        return out;
    }();
    return text;
}

void write_all(PeerConn& conn) {
    conn.write(std::string_view(all_lines()));
    conn.wait_closed();
}

void BM_ReadUntilBaseline(benchmark::State& state) {
    for (auto _ : state) {
        PeerEmulator peer(&write_all);
        asio::io_context io;
        int lines = 0;
        asio::co_spawn(
            io,
            [&]() -> asio::awaitable<void> {
                auto link = co_await PrinterLink::open(peer.transport(), std::chrono::seconds(5),
                                                       std::chrono::seconds(30));
                if (!link) co_return;
                while (lines < kLines) {
                    auto line = co_await link->read_until('\n', 512);
                    if (!line) co_return;
                    benchmark::DoNotOptimize(line->data());
                    ++lines;
                }
            },
            asio::detached);
        io.run();
        if (lines != kLines) state.SkipWithError("the peer's lines did not all arrive");
    }
    state.SetItemsProcessed(state.iterations() * kLines);
}

void BM_ScannerReader(benchmark::State& state) {
    for (auto _ : state) {
        PeerEmulator peer(&write_all);
        auto engine = std::make_shared<kelm::assurance::AssuranceEngine>(kelm::assurance::AssuranceConfig{}, nullptr,
                                                                         [](kelm::core::Alert) {});
        asio::io_context io;
        auto guard = asio::make_work_guard(io);
        asio::thread_pool blocking(1);
        std::thread loop([&] { io.run(); });
        kelm::assurance::ScannerConfig scanner;
        scanner.id = "S";
        scanner.printer = "P";
        scanner.transport = peer.transport();
        engine->tasks().start(io.get_executor(),
                              kelm::assurance::run_scanner_reader(scanner, engine, blocking.get_executor()));
        for (;;) {
            const auto s = engine->scanner_state("S");
            if (s && s->reads >= static_cast<std::uint64_t>(kLines)) break;
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
        engine->stop_tasks();
        guard.reset();
        io.stop();
        loop.join();
        blocking.join();
    }
    state.SetItemsProcessed(state.iterations() * kLines);
}

BENCHMARK(BM_ReadUntilBaseline)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ScannerReader)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
