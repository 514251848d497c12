#include "assurance/engine/assurance_service.hpp"

#include <gtest/gtest.h>

#include "assurance/engine/engine_slot.hpp"
#include "assurance/engine/engine_test_support.hpp"
#include "assurance/engine/service_test_support.hpp"
#include "printer/link/link_test_support.hpp"

namespace kelm::assurance {
namespace {

using namespace std::chrono_literals;
using printer::link::testing::PeerConn;
using printer::link::testing::PeerEmulator;
using testing::EngineBench;
using testing::eventually;
using testing::TaskRuntime;

// Publishes the bench's engine for the test's length.
struct Published {
    explicit Published(std::shared_ptr<AssuranceEngine> engine) { set_assurance_engine(std::move(engine)); }
    ~Published() { set_assurance_engine(nullptr); }
};

// An executor handle that owns `owner` and points nowhere: the reject sink
// does nothing with it, and the test sees when it is let go.
std::shared_ptr<pipeline::PipelineExecutor> executor_owning(const std::shared_ptr<int>& owner) {
    return std::shared_ptr<pipeline::PipelineExecutor>(owner, nullptr);
}

ScannerConfig scanner(std::string id, printer::TransportConfig transport) {
    ScannerConfig s;
    s.id = std::move(id);
    s.line = "L1";
    s.transport = std::move(transport);
    return s;
}

TEST(NextTick, DropsMissedTicksOntoTheNextMultiple) {
    const Clock::time_point first{};
    const auto at = [&](int ms) { return first + std::chrono::milliseconds(ms); };
    struct Case {
        int next, now, want;
    };
    const std::vector<Case> cases = {
        {0, 3, 10},    // on time
        {10, 10, 20},  // ended right on the next tick
        {10, 35, 40},  // a slow cycle: 20 and 30 are dropped, no burst
        {40, 41, 50},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(next_tick(first, at(c.next), 10ms, at(c.now)), at(c.want)) << c.next << " " << c.now;
    }
}

// A period the clock can only just hold, from a time the clock has reached,
// lands past its range: that tick is "never", not a wrapped time.
TEST(NextTick, APeriodPastTheClocksRangeNeverComes) {
    const Clock::time_point first = Clock::now();
    EXPECT_EQ(next_tick(first, first, Clock::duration::max(), first + 1ms), Clock::time_point::max());
    EXPECT_EQ(next_tick(first, Clock::time_point::max(), 10ms, first + 1ms), Clock::time_point::max());
}

TEST(AssuranceRestore, WithoutAnEngineOnlyLetsGoOfTheExecutor) {
    set_assurance_engine(nullptr);
    auto owner = std::make_shared<int>(0);
    TaskRuntime rt;
    AssuranceEngine::restore(executor_owning(owner), rt.runtime());
    EXPECT_EQ(owner.use_count(), 1);
}

TEST(AssuranceRestore, StartsTheSweepThePollAndOneReaderPerScanner) {
    // Nothing listens on the closed port: the readers keep retrying.
    const printer::TransportConfig closed = printer::TcpTransport{"127.0.0.1", 1};
    struct Case {
        std::uint64_t status_poll_secs;
        std::vector<ScannerConfig> scanners;
        std::size_t tasks;
    };
    const std::vector<Case> cases = {
        {30, {}, 2},
        {0, {}, 1},
        {0, {scanner("S1", closed), scanner("S2", closed)}, 3},
        {30, {scanner("S1", closed)}, 3},
    };
    for (const auto& c : cases) {
        AssuranceConfig settings;
        settings.status_poll_secs = c.status_poll_secs;
        settings.scanners = c.scanners;
        EngineBench bench(settings);
        Published published(bench.engine);
        TaskRuntime rt;
        AssuranceEngine::restore(nullptr, rt.runtime());
        EXPECT_TRUE(eventually([&] { return bench.engine->tasks().running() == c.tasks; }))
            << c.status_poll_secs << " " << c.scanners.size();
        for (const auto& s : c.scanners) {
            EXPECT_TRUE(eventually([&] { return bench.engine->scanner_state(s.id).has_value(); })) << s.id;
        }
        bench.engine->stop_tasks();
        EXPECT_EQ(bench.engine->tasks().running(), 0u);
    }
}

TEST(AssuranceRestore, ASecondStartReplacesTheFirstAndShutdownClosesTheScanner) {
    std::atomic<int> closed_by_reader{0};
    PeerEmulator peer([&](PeerConn& conn) {
        while (!conn.saw_close) conn.wait_closed();
        ++closed_by_reader;
    });
    AssuranceConfig settings;
    settings.status_poll_secs = 0;
    settings.scanners = {scanner("S1", peer.transport())};
    EngineBench bench(settings);
    Published published(bench.engine);
    TaskRuntime rt;
    AssuranceEngine::restore(nullptr, rt.runtime());
    ASSERT_TRUE(eventually([&] { return peer.connections() == 1; }));
    AssuranceEngine::restore(nullptr, rt.runtime());
    // The first reader let go of the scanner: the second one got in.
    ASSERT_TRUE(eventually([&] { return peer.connections() == 2; }));
    EXPECT_EQ(bench.engine->tasks().running(), 2u);  // one sweep, one reader
    bench.engine->stop_tasks();
    EXPECT_EQ(bench.engine->tasks().running(), 0u);
    // Both sessions ended: the scanner saw each connection closed.
    EXPECT_EQ(peer.sessions(2).size(), 2u);
    EXPECT_EQ(closed_by_reader, 2);
    EXPECT_EQ(peer.connections(), 2u);
}

TEST(AssuranceRestore, RecoversBeforeReturningAndSweepsAtOnce) {
    AssuranceConfig settings;
    settings.status_poll_secs = 0;
    settings.sweep_ms = 3'600'000;  // only the first tick can come within the test
    EngineBench bench(settings);
    Published published(bench.engine);

    printer::JobLogEntry stale;
    stale.printer_id = "P";
    stale.source = "api";
    stale.status = "ok";
    stale.code = "OLD";
    stale.verify_state = "pending";
    stale.verify_method = "scan";
    stale.verify_deadline = "2020-01-01T00:00:00.000Z";
    const auto stale_id = bench.job_log->insert(std::move(stale)).value();
    // Waiting in memory with its window already closed (no row of its own,
    // so recovery leaves it be).
    bench.engine->expect_scan(PendingVerification{.printer_id = "P", .code = "DUE", .deadline = bench.t0 - 1ms,
                                                  .job_id = 999},
                              bench.t0);

    TaskRuntime rt;
    AssuranceEngine::restore(nullptr, rt.runtime());
    EXPECT_EQ(bench.verdict(stale_id), "unverified/lost/-");
    EXPECT_TRUE(eventually([&] { return bench.engine->pending_count() == 0; }));
    bench.engine->stop_tasks();
}

}  // namespace
}  // namespace kelm::assurance
