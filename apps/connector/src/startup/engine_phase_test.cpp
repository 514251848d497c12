#include "startup/engine_phase.hpp"

#include <filesystem>

#include <gtest/gtest.h>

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
        return start_flow_engine(cfg, dir.path(), parts, runtime.executor(), [this](std::function<void()> work) {
            ++handed_off;
            work();
        });
    }

    TempDir dir;
    Runtime runtime;
    config::AppConfig cfg;
    RuntimeParts parts;
    int handed_off = 0;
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
    engine->executor->trace_store()->hand_off([] {});
    EXPECT_EQ(handed_off, 1);
    EXPECT_TRUE(fs::exists(dir / "versions.db"));
    EXPECT_TRUE(fs::exists(dir / "pipeline_traces.db"));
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
