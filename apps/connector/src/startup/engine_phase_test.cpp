#include "startup/engine_phase.hpp"

#include <filesystem>
#include <future>
#include <thread>

#include <boost/asio/thread_pool.hpp>

#include <gtest/gtest.h>

#include "collab/room.hpp"
#include "pipeline/executor/executor.hpp"
#include "pipeline/executor/executor_test_support.hpp"
#include "pipeline/store/trace_store.hpp"
#include "secrets/secrets_test_support.hpp"

namespace kelm::startup {
namespace {

namespace fs = std::filesystem;
using pipeline::executor::testing::Runtime;
using secrets::testing::TempDir;

class EnginePhaseTest : public ::testing::Test {
protected:
    void SetUp() override {
        connector::ConnectorInputs in;
        in.connector.name = "edge";
        in.data_dir = dir.path();
        auto made = connector::Connector::create(std::move(in));
        ASSERT_TRUE(made) << made.error().chain();
        parts.connector = std::move(*made);
    }

    Result<pipeline::bootstrap::FlowEngine> start() {
        return start_flow_engine(cfg, dir.path(), parts, runtime.executor(), pool.get_executor());
    }

    TempDir dir;
    Runtime runtime;
    config::AppConfig cfg;
    RuntimeParts parts;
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
    const auto save = shutdown_parts(parts, {}).save_draft;
    ASSERT_TRUE(save);
    const fs::path draft = dir / "flow.draft.json";
    // Nobody opened the room: nothing is written.
    save();
    EXPECT_FALSE(fs::exists(draft));

    auto room = engine->executor->collab_room();
    room->reset(*engine->executor->flow_state().live()->flow, 1, "ann", "discard");
    save();
    EXPECT_TRUE(fs::exists(draft));
}

TEST_F(EnginePhaseTest, AnUnopenableVersionStoreLeavesNothingInPlace) {
    fs::create_directories(dir / "versions.db");
    auto engine = start();
    ASSERT_FALSE(engine);
    EXPECT_EQ(engine.error().message, "open " + (dir / "versions.db").string());
    EXPECT_EQ(parts.connector->executor(), nullptr);
    EXPECT_EQ(parts.engine->get().executor, nullptr);
}

}  // namespace
}  // namespace kelm::startup
