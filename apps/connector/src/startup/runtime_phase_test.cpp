/*
 * Builds the runtime in-process on a temporary directory and checks what it restores, what it
 * leaves switched off and what the shutdown winds down. The tests put their input into that
 * directory as files, call `build_runtime`, and where needed follow with `start_active_instance`
 * and `shutdown_all`. They never set `runtime` or `blocking`, so the flow runners, the finance
 * worker and the report mail stay out of play. A directory named `data.db` stands in for a store
 * that cannot be opened. Log lines serve as evidence where a step reports its refusal in no other
 * way.
 */
#include "startup/runtime_phase.hpp"

#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <future>
#include <iterator>
#include <random>

#include <gtest/gtest.h>

#include "core/log_capture_test_support.hpp"
#include "sinks/push_client/push_client.hpp"
#include "sinks/sink_set.hpp"
#include "telemetry/backfill.hpp"
#include "telemetry/retention.hpp"

#include "scheduler/scheduler.hpp"

namespace kelm::startup {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Gives each test its own data directory; process id and random number keep parallel runs apart.
// The configuration holds just a connector name, so a test sees no adapters or sections beyond
// those it adds.
class RuntimePhase : public testing::Test {
protected:
    void SetUp() override {
        dir_ = fs::temp_directory_path() /
               ("kelm-rtphase-" + std::to_string(::getpid()) + "-" + std::to_string(std::random_device{}()));
        fs::create_directories(dir_);
        cfg_.connector.name = "edge";
    }
    void TearDown() override { fs::remove_all(dir_); }
    fs::path dir_;
    config::AppConfig cfg_;
};

// A sink whose flush notes its kind.
class FlushNoting final : public sinks::Sink {
public:
    // Keeps a reference to the test's list, which must outlive the sink.
    FlushNoting(sinks::SinkKind kind, std::vector<std::string>& noted) : kind_(kind), noted_(noted) {}
    sinks::SinkKind kind() const override { return kind_; }
    boost::asio::awaitable<sinks::SinkOutcome> deliver(sinks::SinkRecord) override {
        co_return sinks::SinkOutcome{std::string(sinks::sink_kind_word(kind_)), "ok", std::nullopt};
    }
    std::optional<std::future<void>> drain() override {
        // Noted when the drain is called, not when its future is fulfilled, so the list shows the
        // order in which flushes start.
        noted_.emplace_back(sinks::sink_kind_word(kind_));
        std::promise<void> done;
        done.set_value();
        return done.get_future();
    }

private:
    sinks::SinkKind kind_;
    std::vector<std::string>& noted_;
};

TEST(SinkFlushes, StartInTheOrderOfTheShutdown) {
    using sinks::SinkKind;
    std::vector<std::string> noted;
    auto set = std::make_shared<sinks::SinkSet>();
    // Added in an order unlike the shutdown's, so a flush list that merely followed insertion
    // would fail the comparison.
    for (const SinkKind kind : {SinkKind::hub, SinkKind::push, SinkKind::nats, SinkKind::mqtt, SinkKind::storage,
                                SinkKind::clickhouse, SinkKind::postgres})
        set->add(std::make_shared<FlushNoting>(kind, noted));
    for (auto& flush : sink_flushes(set)) flush().get();
    EXPECT_EQ(noted, (std::vector<std::string>{"clickhouse", "postgres", "nats", "mqtt", "storage", "hub", "push"}));
    // A missing set gives an empty list, which lets a shutdown run without sinks.
    EXPECT_TRUE(sink_flushes(nullptr).empty());
}

TEST_F(RuntimePhase, RestoresRunTimeSourcesKeepsTheListAndOpensTheStore) {
    // Three saved sources cover the three outcomes: one that runs at once, one that cannot start,
    // and one that starts and also registers a cron job.
    std::ofstream(dir_ / "sources.runtime.json")
        << R"([{"kind":"inject","id":"a","payload":{"x":1}},{"kind":"mqtt","id":"m","topic":"t"},)"
           R"({"kind":"inject","id":"b","payload":{"x":2},"schedule":"0 * * * *"}])";
    cfg_.adapters.opcua.emplace().enabled = true;
    auto parts = build_runtime(cfg_, dir_, dir_ / "config.yaml");
    ASSERT_TRUE(parts.has_value()) << parts.error().message;
    ASSERT_NE(parts->store, nullptr);
    EXPECT_TRUE(fs::exists(dir_ / "data.db"));
    EXPECT_EQ(parts->connector->config_path(), dir_ / "config.yaml");

    // The configured adapter first, then the sources that could start; the
    // MQTT one (no mqtt section) is skipped but stays in the saved list.
    std::vector<std::string> keys;
    for (const auto& s : parts->connector->adapter_statuses()) keys.push_back(s.id);
    EXPECT_EQ(keys, (std::vector<std::string>{"opcua-main", "rt:inject:a", "rt:inject:b"}));
    EXPECT_EQ(parts->connector->runtime_sources().size(), 3u);
    // The scheduled source fires through the cron scheduler.
    EXPECT_EQ(parts->scheduler->size(), 1u);

    // With no executors set, this amounts to starting the connector; the backfill has no
    // configuration and is not expected to run.
    start_active_instance(*parts, false);
    EXPECT_TRUE(parts->connector->running());
    shutdown_all(shutdown_parts(*parts, {}));
    EXPECT_FALSE(parts->connector->running());
    // The shutdown also clears the job of source `b`, so no schedule can fire into a stopped
    // connector.
    EXPECT_EQ(parts->scheduler->size(), 0u);
}

// The file changed after start-up, as the active node of a pair changes it:
// only a promoted start takes it up, and only it starts the printers again.
TEST_F(RuntimePhase, OnlyAPromotedStartCatchesUpWithTheStateDirectory) {
    // The run with `false` is the control: the same changed file must then have no effect, neither
    // on the sources nor on the printers.
    for (const bool promoted : {false, true}) {
        SCOPED_TRACE(promoted);
        const auto file = dir_ / "sources.runtime.json";
        std::ofstream(file) << R"([{"kind":"inject","id":"a","payload":1}])";
        auto parts = build_runtime(cfg_, dir_, dir_ / "config.yaml");
        ASSERT_TRUE(parts.has_value()) << parts.error().message;
        const std::string now = R"([{"kind":"inject","id":"b","payload":2},{"kind":"mqtt","id":"m","topic":"t"}])";
        // Overwritten between build and start. The runtime has already restored `a`, so only a
        // second read of the file can bring in `b`.
        std::ofstream(file) << now;
        int printer_starts = 0;
        parts->restart_printers = [&] { ++printer_starts; };
        // Created after the build, so the lines come from the start alone.
        core::test_support::LogCapture log("kelm_loom");

        start_active_instance(*parts, promoted);
        std::vector<std::string> running;
        for (const auto& s : parts->connector->snapshot()) running.push_back(s.key());
        // Matching works both ways: `a`, gone from the file, is stopped, and `b`, new in it, is
        // started. The mqtt source is missing from the list because it was refused.
        EXPECT_EQ(running, std::vector<std::string>{promoted ? "inject:b" : "inject:a"});
        EXPECT_EQ(printer_starts, promoted ? 1 : 0);
        const auto lines = log.lines();
        const bool refused =
            std::find(lines.begin(), lines.end(),
                      "error: HA: runtime source 'mqtt:m' not started: mqtt config required for runtime source") !=
            lines.end();
        EXPECT_EQ(refused, promoted);
        shutdown_all(shutdown_parts(*parts, {}));
        // The file is the other node's record: matching it never rewrites it.
        std::ifstream in(file);
        EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), now);
    }
}

TEST_F(RuntimePhase, InvalidPostgresSettingsOnlyTurnPostgresOff) {
    cfg_.postgres.emplace().enabled = true;
    cfg_.postgres->url = "postgres://u@h/db?sslnegotiation=direct";  // refused by this client
    // The query source would normally add an adapter; the count of 0 below shows that it goes away
    // together with the pool, while the build still succeeds.
    cfg_.postgres->sources.emplace_back().id = "q";
    auto parts = build_runtime(cfg_, dir_, dir_ / "config.yaml");
    ASSERT_TRUE(parts.has_value()) << parts.error().message;
    EXPECT_EQ(parts->connector->adapter_count(), 0u);
}

TEST_F(RuntimePhase, AStoreThatCannotBeOpenedLeavesTheServiceWithoutIt) {
    fs::create_directories(dir_ / "data.db");  // a directory where the file belongs
    auto parts = build_runtime(cfg_, dir_, dir_ / "config.yaml");
    // The build has to succeed here; the null store is the only trace of the failure in the
    // result.
    ASSERT_TRUE(parts.has_value()) << parts.error().message;
    EXPECT_EQ(parts->store, nullptr);
}

// What the live event feed keeps for a reader that reads nothing is bounded
// in bytes: large events push the oldest out long before 256 of them.
TEST_F(RuntimePhase, TheEventFeedKeepsABoundedWeightForItsSlowestReader) {
    auto parts = build_runtime(cfg_, dir_, dir_ / "config.yaml");
    ASSERT_TRUE(parts.has_value()) << parts.error().message;
    // Subscribed before the first event, so that all 100 count as unread for this reader.
    auto stalled = parts->events->subscribe();
    // One MiB for each event. 100 events are about 100 MiB but stay well below 256 in number, so a
    // lag can only come from the limit in bytes.
    const std::string pad(1 << 20, 'x');
    for (int i = 0; i < 100; ++i) parts->events->publish(nlohmann::json{{"seq", i}, {"data", {{"pad", pad}}}});
    // The first receive reports the loss. The events still held follow it, and the loop below
    // counts them until a receive yields something else.
    EXPECT_TRUE(std::holds_alternative<core::Lagged>(stalled.try_recv()));
    int kept = 0;
    while (std::holds_alternative<nlohmann::json>(stalled.try_recv())) ++kept;
    EXPECT_GT(kept, 0);
    // At one MiB of padding each, 32 events mean that at most about 32 MiB are held for a stalled
    // reader.
    EXPECT_LE(kept, 32);
}

TEST_F(RuntimePhase, ADurablePushQueueOpensWithTheRuntime) {
    cfg_.connector.push_queue.emplace().enabled = true;
    auto parts = build_runtime(cfg_, dir_, dir_ / "config.yaml");
    ASSERT_TRUE(parts.has_value()) << parts.error().chain();
    // The queue file exists before `start_active_instance` is called, so the queue is opened by
    // the build itself.
    EXPECT_TRUE(fs::exists(dir_ / "push_queue.db"));
    ASSERT_TRUE(parts->push);
    EXPECT_TRUE(parts->push->durable());
}

// Why a configured replay does not start, in the order it is checked.
TEST_F(RuntimePhase, BackfillSkipsWithItsReason) {
    // The flags say which preconditions a case meets, and `line` is the exact log line that the
    // first unmet one produces.
    struct Case {
        const char* name;
        bool end;
        bool store;
        bool durable;
        const char* line;
    };
    // Each row gets one check further than the row before. The first lacks everything and must
    // still name the missing end; the second has an end and must name the store, although the
    // queue is missing too; the third has a store and fails on the queue.
    const Case cases[] = {
        {"no end", false, false, false, "info: Backfill config present but start/end missing; skipping"},
        {"no store, no queue", true, false, false,
         "warning: Backfill requested but local storage unavailable; skipping"},
        {"no durable queue", true, true, false,
         "warning: Backfill requires connector.push_queue.enabled (checkpoints need a durable queue); skipping"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A directory for each case, so that a `data.db` left by one case cannot decide the next.
        const auto dir = dir_ / c.name;
        fs::create_directories(dir);
        if (!c.store) fs::create_directories(dir / "data.db");
        auto cfg = cfg_;
        auto& window = cfg.connector.backfill.emplace();
        window.start = "2024-01-01T00:00:00Z";
        if (c.end) window.end = "2024-01-02T00:00:00Z";
        if (c.durable) cfg.connector.push_queue.emplace().enabled = true;
        auto parts = build_runtime(cfg, dir, dir / "config.yaml");
        ASSERT_TRUE(parts.has_value()) << parts.error().chain();
        // The reasons are logged under the connector's logger, not under the `kelm_loom` one that
        // the HA test captures.
        core::test_support::LogCapture log("kelm_loom::connector");
        start_active_instance(*parts, false);
        const auto lines = log.lines();
        EXPECT_NE(std::find(lines.begin(), lines.end(), c.line), lines.end());
        // No status at all shows that the replay never began, as opposed to having begun and
        // stopped.
        EXPECT_EQ(parts->backfill->status(), std::nullopt);
        shutdown_all(shutdown_parts(*parts, {}));
    }
}

TEST_F(RuntimePhase, NoRetentionTaskWithoutTheLocalStore) {
    // A directory where data.db should be: the store cannot open.
    fs::create_directories(dir_ / "data.db");
    auto parts = build_runtime(cfg_, dir_, dir_ / "config.yaml");
    ASSERT_TRUE(parts.has_value()) << parts.error().chain();
    ASSERT_EQ(parts->store, nullptr);
    // The null store is checked first, so the missing `storage` section in `cfg_` plays no part in
    // this result.
    EXPECT_EQ(start_retention(cfg_, *parts), nullptr);
}

}  // namespace
}  // namespace kelm::startup
