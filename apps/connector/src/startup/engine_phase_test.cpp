/*
 * Runs `start_flow_engine` in the test process over a temporary data directory and checks what it
 * leaves behind. The fixture builds the connector first, and `start()` hands the phase the shared
 * `parts`. The tests then look for the engine through the connector, the engine slot and the
 * shutdown parts as well as in the returned result. A failed start must leave those slots empty.
 * The last test also changes the process-wide sql pool, which outlives a fixture.
 */
#include "startup/engine_phase.hpp"

#include <filesystem>
#include <future>
#include <thread>

#include <boost/asio/thread_pool.hpp>

#include <gtest/gtest.h>

#include "collab/room.hpp"
#include "engine/deploy/flow_runtime.hpp"
#include "engine/executor/executor.hpp"
#include "engine/executor/executor_test_support.hpp"
#include "flow/model/flow_doc.hpp"
#include "nodes/sql/sql_node_pool.hpp"
#include "flow/store/trace_store.hpp"
#include "sql/postgres/pg_pool.hpp"
#include "secrets/secrets_test_support.hpp"

namespace kelm::startup {
namespace {

namespace fs = std::filesystem;
using pipeline::executor::testing::Runtime;
using secrets::testing::TempDir;

class EnginePhaseTest : public ::testing::Test {
protected:
    // The connector has to exist before `start()`, because the phase calls `set_executor` on it
    // without a null check.
    void SetUp() override {
        connector::ConnectorInputs in;
        in.connector.name = "edge";
        in.data_dir = dir.path();
        auto made = connector::Connector::create(std::move(in));
        ASSERT_TRUE(made) << made.error().chain();
        parts.connector = std::move(*made);
    }

    // `lane_runtimes` is left empty, so the lanes share `runtime`; only the blocking work goes to
    // `pool`.
    Result<pipeline::bootstrap::FlowEngine> start() {
        return start_flow_engine(cfg, dir.path(), parts, runtime.executor(), pool.get_executor());
    }

    TempDir dir;
    Runtime runtime;
    config::AppConfig cfg;
    RuntimeParts parts;
    // Members are destroyed in reverse order, so the pool, declared last, joins its thread while
    // the parts and the directory still exist.
    boost::asio::thread_pool pool{1};
};

TEST_F(EnginePhaseTest, TheEngineIsPlacedWhereTheConnectorTheApiAndHealthFindIt) {
    auto engine = start();
    ASSERT_TRUE(engine) << engine.error().chain();
    ASSERT_TRUE(engine->executor);

    EXPECT_EQ(parts.connector->executor(), engine->executor);
    const RunningEngine running = parts.engine->get();
    EXPECT_EQ(running.executor, engine->executor);
    // The counters the runner keeps are the ones the status shows.
    EXPECT_EQ(running.run_stats, engine->run_stats);
    EXPECT_TRUE(running.replay_claims);
    EXPECT_TRUE(engine_counters_hook(parts.engine)().has_value());
    // The ordered shutdown drains this executor.
    EXPECT_EQ(shutdown_parts(parts, {}).executor, engine->executor);

    // Trace and dead-letter writes go to the pool for blocking work.
    ASSERT_TRUE(engine->executor->trace_store());
    // Work run inline would record this thread's id and fail the check. `get()` blocks until the
    // task has run, so the captured reference stays valid.
    std::promise<std::thread::id> ran_on;
    engine->executor->trace_store()->hand_off([&] { ran_on.set_value(std::this_thread::get_id()); });
    EXPECT_NE(ran_on.get_future().get(), std::this_thread::get_id());
    // Release management is in place and the flow was loaded.
    EXPECT_TRUE(engine->executor->flow_state().release_manager());
    EXPECT_EQ(engine->executor->flow_state().live()->version, 1u);
    EXPECT_TRUE(fs::exists(dir / "versions.db"));
    EXPECT_TRUE(fs::exists(dir / "pipeline_traces.db"));
}

TEST_F(EnginePhaseTest, TheShutdownWritesAPendingSharedDraftBeforeItsSaveTaskWould) {
    auto engine = start();
    ASSERT_TRUE(engine) << engine.error().chain();
    // One hook serves both calls below: it looks the room up each time, so a room opened in
    // between is found.
    const auto save = shutdown_parts(parts, {}).save_draft;
    ASSERT_TRUE(save);
    const fs::path draft = dir / "flow.draft.json";
    // Nobody opened the room: nothing is written.
    save();
    EXPECT_FALSE(fs::exists(draft));

    auto room = engine->executor->collab_room();
    room->reset(*engine->executor->flow_state().live()->flow, 1, "ann", "discard");
    // The hook writes the draft before it returns, so the file can be checked without waiting.
    save();
    EXPECT_TRUE(fs::exists(draft));
}

TEST_F(EnginePhaseTest, AnUnopenableVersionStoreLeavesNothingInPlace) {
    // A directory under the database's name makes the open fail.
    fs::create_directories(dir / "versions.db");
    auto engine = start();
    ASSERT_FALSE(engine);
    EXPECT_EQ(engine.error().message, "open " + (dir / "versions.db").string());
    // The error returns before either slot is set.
    EXPECT_EQ(parts.connector->executor(), nullptr);
    EXPECT_EQ(parts.engine->get().executor, nullptr);
}

// A flow's sql nodes are warned about only while the process has no
// PostgreSQL pool; the pool start-up keeps for them is the one deploys see.
TEST_F(EnginePhaseTest, DeploysSeeThePostgresPoolStartUpKeeps) {
    auto engine = start();
    ASSERT_TRUE(engine) << engine.error().chain();
    // These services ask for the pool through a function, so one copy sees both changes below.
    const auto services = parts.engine->get().flow_services;
    ASSERT_TRUE(services);
    auto doc = pipeline::model::FlowDoc::from_json_text(
        R"({"nodes":[{"id":"s","type":"source","match":"a:*"},
                     {"id":"q","type":"sql","query":"SELECT 1"},
                     {"id":"k","type":"sink","sink":"storage"}],
            "edges":[{"id":"e1","from":"s","to":"q"},{"id":"e2","from":"q","to":"k"}]})");
    ASSERT_TRUE(doc) << doc.error().message;
    // Gives the node ids of the matching warnings, with "-" for one that names no node.
    auto postgres_warnings = [&] {
        const auto findings = runtime.run(pipeline::deploy::prepare_flow(*engine->executor, *services, *doc));
        std::vector<std::string> out;
        for (const auto& w : findings.warnings)
            if (w.message.find("Postgres is not configured") != std::string::npos)
                out.push_back(w.node_id.value_or("-"));
        return out;
    };

    // Start from a known empty slot, whatever ran earlier in this process.
    pipeline::nodes::sql::set_sql_node_pool(std::nullopt);
    EXPECT_EQ(postgres_warnings(), std::vector<std::string>{"q"});

    postgres::PostgresConfig section;
    section.enabled = true;
    // Connections open on first use: no server is needed to hold the pool.
    section.url = "postgres://kelm@127.0.0.1:1/kelm";
    // This local hides the fixture's thread pool of the same name.
    auto pool = postgres::build_postgres_config(section);
    ASSERT_TRUE(pool) << pool.error().chain();
    pipeline::nodes::sql::set_sql_node_pool(std::move(*pool));
    EXPECT_EQ(postgres_warnings(), std::vector<std::string>{});
    // Empty the slot again for later tests; a failed `EXPECT_EQ` above still reaches this line.
    pipeline::nodes::sql::set_sql_node_pool(std::nullopt);
}

}  // namespace
}  // namespace kelm::startup
