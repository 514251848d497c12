// The sink kind table: its rows in kind order, and what start-up's walk of
// it builds from the settings.
#include "sinks/kinds/sink_table.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <random>

#include <unistd.h>

#include "core/log_capture_test_support.hpp"
#include "telemetry/telemetry_store.hpp"

namespace kelm::sinks::kinds {
namespace {

namespace fs = std::filesystem;

class SinkTable : public ::testing::Test {
protected:
    void SetUp() override {
        dir_ = fs::temp_directory_path() /
               ("kelm-sink-table-" + std::to_string(::getpid()) + "-" + std::to_string(std::random_device{}()));
        fs::create_directories(dir_);
        settings_.push.data_dir = dir_;
    }
    void TearDown() override { fs::remove_all(dir_); }

    std::vector<std::string> built_words(const SinkSettings& settings) {
        auto set = build_sinks(settings);
        EXPECT_TRUE(set) << set.error().chain();
        if (!set) return {};
        return sink_target_kind(set->built());
    }

    fs::path dir_;
    SinkSettings settings_;
};

TEST_F(SinkTable, RowsFollowTheKindOrderWithTheirWords) {
    const auto rows = sink_kind_table();
    ASSERT_EQ(rows.size(), kSinkKindCount);
    for (std::size_t i = 0; i < rows.size(); ++i) {
        EXPECT_EQ(rows[i].kind, static_cast<SinkKind>(i));
        EXPECT_EQ(rows[i].name, sink_kind_word(rows[i].kind));
    }
}

TEST_F(SinkTable, BuildsWhatTheSettingsSetUp) {
    auto opened = telemetry::TelemetryStore::open((dir_ / "data.db").string());
    ASSERT_TRUE(opened) << opened.error().chain();
    auto store = std::make_shared<telemetry::TelemetryStore>(std::move(*opened));
    struct Case {
        const char* what;
        std::function<void(SinkSettings&)> set_up;
        std::vector<std::string> built;
    };
    const Case cases[] = {
        {"nothing configured: the hub and the push client", [](SinkSettings&) {}, {"hub", "push"}},
        {"an opened store", [&](SinkSettings& s) { s.store = store; }, {"hub", "push", "storage"}},
        {"mqtt without a sink topic",
         [](SinkSettings& s) {
             s.mqtt.emplace().enabled = true;
             s.mqtt->url = "mqtt://127.0.0.1:1";
         },
         {"hub", "push"}},
        {"a disabled nats section",
         [](SinkSettings& s) {
             s.nats.emplace().enabled = false;
             s.nats->url = "nats://127.0.0.1:1";
         },
         {"hub", "push"}},
        {"clickhouse without a sink table",
         [](SinkSettings& s) { s.clickhouse.emplace().enabled = true; },
         {"hub", "push"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        SinkSettings settings = settings_;
        c.set_up(settings);
        EXPECT_EQ(built_words(settings), c.built);
    }
}

TEST_F(SinkTable, AKindThatCannotBeBuiltIsLeftOutWithItsReason) {
    struct Case {
        const char* what;
        std::function<void(SinkSettings&)> set_up;
        std::string warning;
    };
    const Case cases[] = {
        {"a nats stream age without a known unit",
         [](SinkSettings& s) {
             s.nats.emplace().enabled = true;
             s.nats->streams.max_age = "168";
         },
         "warning: NATS sink unavailable: unsupported max_age unit '8' in '168' (use h/d/m/s). Running without "
         "JetStream outbound."},
        {"a clickhouse table name with a hyphen",
         [](SinkSettings& s) {
             s.clickhouse.emplace().enabled = true;
             s.clickhouse->url = "http://127.0.0.1:1";
             s.clickhouse->sink_table = "events-2024";
         },
         "warning: ClickHouse sink unavailable: clickhouse.sink_table 'events-2024' is not a valid table name. "
         "Running without CH outbound."},
        {"a postgres table name with a space",
         [](SinkSettings& s) {
             s.postgres.emplace().url = "postgres://kelm@127.0.0.1:1/plant";
             s.postgres->sink_table = "\"public\".\"my events\"";
             auto pool = postgres::build_postgres_config(*s.postgres);
             ASSERT_TRUE(pool) << pool.error().chain();
             s.postgres_pool = std::move(*pool);
         },
         "warning: Postgres sink unavailable: postgres.sink_table '\"public\".\"my events\"' is not a valid table "
         "name."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        core::test_support::LogCapture log("kelm_loom");
        SinkSettings settings = settings_;
        c.set_up(settings);
        EXPECT_EQ(built_words(settings), (std::vector<std::string>{"hub", "push"}));
        const auto lines = log.lines();
        EXPECT_NE(std::find(lines.begin(), lines.end(), c.warning), lines.end()) << ::testing::PrintToString(lines);
    }
}

TEST_F(SinkTable, ABuiltBusSinkIsAnnouncedWithWhereItSends) {
    struct Case {
        const char* what;
        std::function<void(SinkSettings&)> set_up;
        std::string word;
        std::string announced;
    };
    const Case cases[] = {
        {"nats, its address without the credentials it carries",
         [](SinkSettings& s) {
             s.nats.emplace().enabled = true;
             s.nats->url = "nats://kelm:s3cret@127.0.0.1:1";
         },
         "nats", "info: NATS telemetry sink initialized (nats://***@127.0.0.1:1)"},
        {"mqtt, its sink topic",
         [](SinkSettings& s) {
             s.mqtt.emplace().enabled = true;
             s.mqtt->url = "mqtt://127.0.0.1:1";
             s.mqtt->sink_topic = "plant/out";
         },
         "mqtt", "info: MQTT sink initialized → plant/out"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        core::test_support::LogCapture log("kelm_loom");
        SinkSettings settings = settings_;
        c.set_up(settings);
        EXPECT_EQ(built_words(settings), (std::vector<std::string>{"hub", "push", c.word}));
        const auto lines = log.lines();
        EXPECT_NE(std::find(lines.begin(), lines.end(), c.announced), lines.end()) << ::testing::PrintToString(lines);
    }
}

TEST_F(SinkTable, APushQueueThatCannotOpenStopsTheBuild) {
    fs::create_directories(dir_ / "push_queue.db");
    settings_.push.queue = push::PushQueueConfig{.enabled = true};
    auto set = build_sinks(settings_);
    ASSERT_FALSE(set);
    EXPECT_TRUE(set.error().message.starts_with("durable push queue is enabled (connector.push_queue)"))
        << set.error().message;
}

}  // namespace
}  // namespace kelm::sinks::kinds
