#include "startup/runtime_phase.hpp"

#include <unistd.h>

#include <fstream>
#include <random>

#include <gtest/gtest.h>

#include "scheduler/scheduler.hpp"

namespace kelm::startup {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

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

TEST_F(RuntimePhase, RestoresRunTimeSourcesKeepsTheListAndOpensTheStore) {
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

    start_active_instance(*parts->connector);
    EXPECT_TRUE(parts->connector->running());
    shutdown_all(shutdown_parts(*parts, {}));
    EXPECT_FALSE(parts->connector->running());
    EXPECT_EQ(parts->scheduler->size(), 0u);
}

TEST_F(RuntimePhase, InvalidPostgresSettingsOnlyTurnPostgresOff) {
    cfg_.postgres.emplace().enabled = true;
    cfg_.postgres->url = "postgres://u@h/db?sslnegotiation=direct";  // refused by this client
    cfg_.postgres->sources.emplace_back().id = "q";
    auto parts = build_runtime(cfg_, dir_, dir_ / "config.yaml");
    ASSERT_TRUE(parts.has_value()) << parts.error().message;
    EXPECT_EQ(parts->connector->adapter_count(), 0u);
}

TEST_F(RuntimePhase, AStoreThatCannotBeOpenedLeavesTheServiceWithoutIt) {
    fs::create_directories(dir_ / "data.db");  // a directory where the file belongs
    auto parts = build_runtime(cfg_, dir_, dir_ / "config.yaml");
    ASSERT_TRUE(parts.has_value()) << parts.error().message;
    EXPECT_EQ(parts->store, nullptr);
}

TEST_F(RuntimePhase, ADurablePushQueueStopsTheStartUp) {
    cfg_.connector.push_queue.emplace().enabled = true;
    auto parts = build_runtime(cfg_, dir_, dir_ / "config.yaml");
    ASSERT_FALSE(parts.has_value());
    EXPECT_NE(parts.error().message.find("durable push queue is enabled (connector.push_queue)"), std::string::npos);
}

}  // namespace
}  // namespace kelm::startup
