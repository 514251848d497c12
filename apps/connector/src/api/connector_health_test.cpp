#include "api/connector_health.hpp"

#include <unistd.h>

#include <filesystem>
#include <random>

#include <gtest/gtest.h>

#include "api/routes/health.hpp"
#include "sources/runtime/connector.hpp"
#include "sources/runtime/test_adapters.hpp"
#include "core/json_writer.hpp"

namespace kelm::api {
namespace {

namespace fs = std::filesystem;
using routes::HealthApi;

// The health routes over a real connector runtime: not ready before start,
// ready once it runs with a flow engine, and the parts it does not run read as
// absent.
TEST(ConnectorHealth, ReadsTheRuntime) {
    const fs::path dir = fs::temp_directory_path() /
                         ("kelm-health-" + std::to_string(::getpid()) + "-" + std::to_string(std::random_device{}()));
    fs::create_directories(dir);
    {
        connector::ConnectorInputs in;
        in.connector.name = "edge";
        in.data_dir = dir;
        in.clock = std::make_shared<connector::ManualClock>();
        auto created = connector::Connector::create(std::move(in));
        ASSERT_TRUE(created);
        std::shared_ptr<connector::Connector> conn = std::move(*created);
        auto source = make_connector_health(conn);

        auto status = HealthApi::status(*source);
        EXPECT_EQ(status["name"], "edge");
        EXPECT_EQ(status["running"], false);
        EXPECT_EQ(status["engine"], nullptr);
        EXPECT_EQ(status["push_queue"], (nlohmann::json{{"enabled", false}}));
        EXPECT_EQ(HealthApi::ready(source.get()).status, 503);
        EXPECT_EQ(HealthApi::report(*source).status, 503);  // no report builder yet

        conn->set_executor(std::make_shared<connector::testing_support::RecordingExecutor>());
        conn->start();
        EXPECT_TRUE(source->has_engine());
        const auto ready = HealthApi::ready(source.get());
        EXPECT_EQ(ready.status, 200);
        EXPECT_EQ(core::to_json_text(ready.body), R"({"ready":true})");
        EXPECT_EQ(HealthApi::health(source.get(), core::Instant{}).status, 200);
        conn->shutdown();
    }
    fs::remove_all(dir);
}

}  // namespace
}  // namespace kelm::api
