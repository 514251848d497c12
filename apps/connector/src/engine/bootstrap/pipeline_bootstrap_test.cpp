#include "engine/bootstrap/pipeline_bootstrap.hpp"

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>

#include "core/log_capture_test_support.hpp"
#include "flow/conn_ledger/conn_ledger.hpp"
#include "flow/dedupe_store/dedupe_store.hpp"
#include "engine/executor/executor.hpp"
#include "engine/executor/executor_test_support.hpp"
#include "flow/reconcile_store/reconcile_store.hpp"
#include "engine/pipelines/transform_settings.hpp"
#include "flow/vars/vars_store.hpp"
#include "release/versions/version_store.hpp"
#include "secrets/secrets_test_support.hpp"

namespace kelm::pipeline::bootstrap {
namespace {

namespace fs = std::filesystem;
using core::test_support::LogCapture;
using secrets::testing::TempDir;

// The store files of an engine that came up whole, in the order they are
// opened.
const std::vector<std::string> kStoreFiles = {"dedupe.db", "reconcile.db", "connectors.db", "versions.db",
                                              "pipeline_traces.db"};

// Log lines of every target the bootstrap reports to.
struct BootstrapLogs {
    LogCapture dedupe{"kelm_loom::pipeline::dedupe"};
    LogCapture ledger{"kelm_loom::pipeline::ledger"};
    LogCapture conn_ledger{"kelm_loom::pipeline::conn_ledger"};
    LogCapture bootstrap{"kelm_loom::pipeline::bootstrap"};
    // Lines come out grouped by target in the order listed here, not in the order they were
    // logged. The tests are unaffected, as they expect either no line or a single one.
    std::vector<std::string> all() const {
        std::vector<std::string> out;
        for (const auto* c : {&dedupe, &ledger, &conn_ledger, &bootstrap}) {
            auto lines = c->lines();
            out.insert(out.end(), lines.begin(), lines.end());
        }
        return out;
    }
};

// The slot makers capture `this` and touch `stand_ins`, which is declared after them; that works
// because a maker runs only when an empty slot is read, by which time the fixture is fully built.
class PipelineBootstrapTest : public ::testing::Test {
protected:
    // Slots of this test alone, so that each run starts empty; a reader
    // that falls back to the stand-in is counted.
    core::StoreSlot<dedupe_store::DedupeStore> dedupe{[this] {
        ++stand_ins;
        return dedupe_store::open_memory_dedupe_store();
    }};
    core::StoreSlot<reconcile_store::ReconcileStore> reconcile{[this] {
        ++stand_ins;
        return reconcile_store::ReconcileStore::in_memory();
    }};
    core::StoreSlot<conn_ledger::ConnLedger> ledger{[this] {
        ++stand_ins;
        return conn_ledger::ConnLedger::in_memory();
    }};

    // Hands out addresses of the fixture's own slots, so after the bootstrap a test can look at
    // the same slots the step filled. Without a `load` argument, `load_flow` keeps whatever
    // `BootstrapInputs` starts with.
    BootstrapInputs inputs(FlowLoader load = {}) {
        BootstrapInputs in;
        in.data_dir = dir.path();
        in.runtime = runtime.executor();
        // Runs the work on the spot rather than queueing it, so a test can read the result
        // straight after the call that handed it over, with no waiting.
        in.blocking = [this](std::function<void()> work) {
            ++handed_off;
            work();
        };
        in.slots = {&dedupe, &reconcile, &ledger};
        in.services.blocking = pool.get_executor();
        if (load) in.load_flow = std::move(load);
        return in;
    }

    // Keeps the order of `kStoreFiles`, so results compare directly with a list. `fs::exists` is
    // also true for a directory, so a directory put in place of a database counts as present.
    std::vector<std::string> existing_store_files() const {
        std::vector<std::string> out;
        for (const auto& name : kStoreFiles)
            if (fs::exists(dir / name)) out.push_back(name);
        return out;
    }

    TempDir dir;
    pipeline::executor::testing::Runtime runtime;
    boost::asio::thread_pool pool{2};
    TransformConfig transform;
    int stand_ins = 0;
    int handed_off = 0;
};

// The full success path: every file is created, the slots are filled from them, and the configured
// settings reach the executor, the trace store and the release manager.
TEST_F(PipelineBootstrapTest, AnEmptyDataDirectoryGetsEveryStoreBeforeTheFlowLoads) {
    transform.executor.emplace();
    transform.executor->workers = 2;
    transform.executor->trace_sample_rate = 0.25;
    BootstrapLogs logs;

    int loads = 0;
    std::shared_ptr<PipelineExecutor> loaded_into;
    // The expectations run inside the loader because checking after the bootstrap returns would
    // not show that the stores came first.
    BootstrapInputs in = inputs([&](const FlowLoad& load) {
        ++loads;
        loaded_into = load.executor;
        // Comparing addresses shows that the loader sees the caller's own config and not a copy.
        EXPECT_EQ(&load.transform, &transform);
        EXPECT_EQ(load.data_dir, dir.path());
        // Every store is open and in its slot by now, and
        // release management is in the executor.
        EXPECT_EQ(existing_store_files(), kStoreFiles);
        EXPECT_TRUE(dedupe.filled());
        EXPECT_TRUE(reconcile.filled());
        EXPECT_TRUE(ledger.filled());
        EXPECT_TRUE(load.executor->trace_store());
        EXPECT_TRUE(load.executor->flow_state().release_manager());
        // This lambda replaces the loader from the inputs, so it has to do the real load itself;
        // the checks on version 1 further down depend on it.
        load_flow_on_runtime(load);
    });
    in.config_vars = {{"plant", "north"}};
    in.release.versions.keep = 5;
    auto engine = bootstrap_pipeline_stores(transform, std::move(in));
    ASSERT_TRUE(engine) << engine.error().chain();
    EXPECT_EQ(loads, 1);
    EXPECT_EQ(loaded_into, engine->executor);
    // The streamed part is evaluated only when the expectation fails, so `front()` is not called
    // on an empty list.
    EXPECT_TRUE(logs.all().empty()) << logs.all().front();
    // The slots hold the stores of the files, not the stand-ins.
    EXPECT_EQ(stand_ins, 0);

    // The executor runs on the configured settings, with the trace store
    // whose writes go to the pool for blocking work.
    EXPECT_EQ(engine->executor->settings().lane_count(), 2u);
    const auto& traces = engine->executor->trace_store();
    ASSERT_TRUE(traces);
    EXPECT_EQ(traces->sample_rate(), 0.25);
    traces->write(1, "plc", {});
    // Exactly one also means that the bootstrap handed nothing to the hook before this write.
    EXPECT_EQ(handed_off, 1);
    // The row can be listed at once because the hook ran the write before returning.
    EXPECT_EQ(traces->list(10).size(), 1u);
    EXPECT_TRUE(engine->run_stats);
    EXPECT_TRUE(engine->trace_retention);

    // The first flow was seeded (empty here) and recorded as the baseline
    // version through the release manager; its variables are the ones
    // `${var:NAME}` reads.
    const auto release = engine->executor->flow_state().release_manager();
    ASSERT_TRUE(release);
    ASSERT_TRUE(release->versions());
    EXPECT_EQ(release->versions()->highest_version().value(), 1u);
    EXPECT_EQ(release::vars::current_vars(), release->vars());
    EXPECT_EQ(release->vars()->get("plant"), "north");
    EXPECT_EQ(release->keep(), 5u);
}

// With `transform.executor` left unset, the settings must equal a default-constructed config, and
// the trace store must sample at 0.01.
TEST_F(PipelineBootstrapTest, NoConfiguredExecutorSettingsTakeTheirDefaults) {
    auto engine = bootstrap_pipeline_stores(transform, inputs());
    ASSERT_TRUE(engine) << engine.error().chain();
    EXPECT_EQ(engine->executor->settings().executor, PipelineExecutorConfig{});
    ASSERT_TRUE(engine->executor->trace_store());
    EXPECT_EQ(engine->executor->trace_store()->sample_rate(), 0.01);
}

// Table-driven: each case blocks one store file and states the one log line and the state of the
// slots that must follow. It does without the fixture because each case needs a fresh directory
// and empty slots.
TEST(PipelineBootstrapDegrade, AStoreThatCannotOpenIsLoggedAndTheEngineStillStarts) {
    using Dedupe = core::StoreSlot<dedupe_store::DedupeStore>;
    using Reconcile = core::StoreSlot<reconcile_store::ReconcileStore>;
    using Ledger = core::StoreSlot<conn_ledger::ConnLedger>;
    struct Case {
        std::string file;
        // The exact line, with {path} standing for the file's path.
        std::string line;
        // Looks at the dedupe and reconcile slots and the engine. The ledger has its own flag
        // below, true except in the `connectors.db` case.
        std::function<bool(const Dedupe&, const Reconcile&, const FlowEngine&)> degraded;
        bool ledger_filled = true;
    };
    const std::vector<Case> cases = {
        {"dedupe.db",
         "error: dedupe store unavailable (failed to open dedupe db {path}: unable to open database file): `dedupe` "
         "nodes only remember keys until the next restart",
         [](const Dedupe& d, const Reconcile& r, const FlowEngine&) { return !d.filled() && r.filled(); }},
        {"reconcile.db",
         "error: reconcile store unavailable (failed to open reconcile db {path}: unable to open database file): "
         "ledger entries and reconciliation reports only last until the next restart",
         [](const Dedupe& d, const Reconcile& r, const FlowEngine&) { return d.filled() && !r.filled(); }},
        {"connectors.db",
         "error: connector ledger unavailable (cannot open {path}: unable to open database file): sftp/imap sources "
         "keep their ledger in memory only (files may be delivered again after a restart)",
         [](const Dedupe& d, const Reconcile& r, const FlowEngine&) { return d.filled() && r.filled(); }, false},
        {"pipeline_traces.db",
         "error: pipeline trace/dead-letter store unavailable ({path}): Failed to open trace db cannot open {path}: "
         "unable to open database file; invalid frames will only be logged",
         [](const Dedupe& d, const Reconcile& r, const FlowEngine& e) {
             return d.filled() && r.filled() && !e.executor->trace_store() && !e.trace_retention;
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file);
        TempDir dir;
        // A directory where the database should be cannot be opened.
        fs::create_directories(dir / c.file);
        // Nothing runs this context, so the bootstrap has to finish without waiting for a handler
        // on it.
        boost::asio::io_context io;
        Dedupe dedupe{dedupe_store::open_memory_dedupe_store};
        Reconcile reconcile{reconcile_store::ReconcileStore::in_memory};
        Ledger ledger{conn_ledger::ConnLedger::in_memory};
        // Made anew for each case, so the comparison below sees the lines of this case alone.
        BootstrapLogs logs;
        BootstrapInputs in;
        in.data_dir = dir.path();
        in.runtime = io.get_executor();
        in.slots = {&dedupe, &reconcile, &ledger};
        int loads = 0;
        in.load_flow = [&](const FlowLoad&) { ++loads; };

        auto engine = bootstrap_pipeline_stores(TransformConfig{}, std::move(in));
        ASSERT_TRUE(engine) << engine.error().chain();
        ASSERT_TRUE(engine->executor);
        EXPECT_EQ(loads, 1);
        std::string expected = c.line;
        const std::string path = (dir / c.file).string();
        // Searches from the start after each replacement until no placeholder is left. The
        // `pipeline_traces.db` line holds two, so it takes two rounds; the 6 in the replacement is
        // the length of `{path}`.
        for (auto at = expected.find("{path}"); at != std::string::npos; at = expected.find("{path}"))
            expected.replace(at, 6, path);
        // Comparing the whole list proves that the blocked store logged once and that the other
        // stores logged nothing.
        EXPECT_EQ(logs.all(), std::vector<std::string>{expected});
        EXPECT_TRUE(c.degraded(dedupe, reconcile, *engine));
        EXPECT_EQ(ledger.filled(), c.ledger_filled);
    }
    // The ledger left out is made in memory by its first reader and works.
    {
        TempDir dir;
        fs::create_directories(dir / "connectors.db");
        boost::asio::io_context io;
        Dedupe dedupe{dedupe_store::open_memory_dedupe_store};
        Reconcile reconcile{reconcile_store::ReconcileStore::in_memory};
        Ledger ledger{conn_ledger::ConnLedger::in_memory};
        BootstrapLogs logs;
        BootstrapInputs in;
        in.data_dir = dir.path();
        in.runtime = io.get_executor();
        in.slots = {&dedupe, &reconcile, &ledger};
        in.load_flow = [](const FlowLoad&) {};
        // The returned engine is dropped at the end of this statement; the slot is a local of this
        // block and can still be read afterwards.
        ASSERT_TRUE(bootstrap_pipeline_stores(TransformConfig{}, std::move(in)));
        // The slot was left empty, so this first read runs the in-memory maker.
        auto memory = ledger.get().value();
        memory->record_sftp_file("in", "/a.csv", 1, 1, conn_ledger::kFileDone, 1, 1, std::nullopt);
        EXPECT_EQ(memory->sftp_files("in", 5).value().size(), 1u);
    }
}

TEST_F(PipelineBootstrapTest, ASlotFilledBeforehandKeepsItsStoreAndTheFileIsNotOpened) {
    auto early_dedupe = dedupe.get().value();
    auto early_reconcile = reconcile.get().value();
    auto early_ledger = ledger.get().value();
    auto engine = bootstrap_pipeline_stores(transform, inputs());
    ASSERT_TRUE(engine) << engine.error().chain();
    EXPECT_EQ(existing_store_files(), (std::vector<std::string>{"versions.db", "pipeline_traces.db"}));
    // Getting back the same store as before shows that the bootstrap did not swap it.
    EXPECT_EQ(dedupe.get().value(), early_dedupe);
    EXPECT_EQ(reconcile.get().value(), early_reconcile);
    EXPECT_EQ(ledger.get().value(), early_ledger);
}

// Unlike the stores in the degrade test, the version store is required: failing to open it makes
// the whole step return an error.
TEST_F(PipelineBootstrapTest, AnUnopenableVersionStoreStopsTheStepBeforeTheEngineExists) {
    fs::create_directories(dir / "versions.db");
    BootstrapLogs logs;
    bool loaded = false;
    auto engine = bootstrap_pipeline_stores(transform, inputs([&](const FlowLoad&) { loaded = true; }));
    ASSERT_FALSE(engine);
    // The message names the path and the cause carries the database's reason, so a caller can
    // report both.
    EXPECT_EQ(engine.error().message, "open " + (dir / "versions.db").string());
    EXPECT_EQ(engine.error().causes, std::vector<std::string>{"unable to open database file"});
    EXPECT_FALSE(loaded);
    // The stores before it were opened (versions.db is the directory); none
    // after it.
    EXPECT_EQ(existing_store_files(),
              (std::vector<std::string>{"dedupe.db", "reconcile.db", "connectors.db", "versions.db"}));
    // The failure travels in the returned error alone; none of the captured targets logs it.
    EXPECT_TRUE(logs.all().empty());
}

}  // namespace
}  // namespace kelm::pipeline::bootstrap
