// The push client's start with its store-and-forward queue, and the push
// sink's entries for the status view and the engine's back-pressure.
#include "sinks/push_client/push_sink.hpp"

#include <gtest/gtest.h>

#include <filesystem>

#include "core/log_capture_test_support.hpp"
#include "sinks/push_client/push_client.hpp"
#include "sinks/push_client/push_client_test_support.hpp"

namespace kelm::sinks::push_client {
namespace {

namespace fs = std::filesystem;
using push_queue::testing::TempDir;

bool logged(const core::test_support::LogCapture& log, const std::string& text) {
    for (const auto& line : log.lines())
        if (line.find(text) != std::string::npos) return true;
    return false;
}

PushStart start_in(const fs::path& dir) {
    PushStart start;
    start.settings.name = "edge";
    start.data_dir = dir;
    return start;
}

TEST(PushClientStart, QueueOpensDurableOrWarnsWhenOff) {
    TempDir dir;
    {
        core::test_support::LogCapture log("kelm_loom::connector");
        auto client = start_push_client(start_in(dir.path()));
        ASSERT_TRUE(client) << client.error().chain();
        EXPECT_FALSE(fs::exists(dir / "push_queue.db"));
        EXPECT_FALSE((*client)->durable());
        EXPECT_TRUE(logged(log,
                           "Durable push queue is OFF: records not yet delivered are lost on restart or when "
                           "the volatile buffer overflows (set connector.push_queue.enabled: true)"));
    }
    // Records left from an earlier run are counted at the next start.
    for (int run = 0; run < 2; ++run) {
        core::test_support::LogCapture log("kelm_loom::connector");
        auto start = start_in(dir / "state");
        start.settings.push_endpoint = "http://127.0.0.1:9";
        start.queue = push::PushQueueConfig{.enabled = true, .max_quota_mb = 0};
        auto client = start_push_client(std::move(start));
        ASSERT_TRUE(client) << client.error().chain();
        ASSERT_TRUE((*client)->durable());
        const auto path = (dir / "state" / "push_queue.db").string();
        EXPECT_TRUE(logged(log, "Durable push queue enabled (" + path + ", quota 0 MB, on_full evict_oldest, " +
                                    std::to_string(run) + " row(s) pending)"));
        if (run == 0) {
            core::CanonicalMachineData record;
            record.machine.id = "m1";
            ASSERT_TRUE((*client)->enqueue_push_wait({record}));
        }
    }
}

TEST(PushClientStart, AQueueThatCannotBeOpenedIsAnError) {
    TempDir dir;
    fs::create_directories(dir / "push_queue.db");
    auto start = start_in(dir.path());
    start.queue = push::PushQueueConfig{.enabled = true};
    auto client = start_push_client(std::move(start));
    ASSERT_FALSE(client.has_value());
    EXPECT_TRUE(client.error().message.starts_with("durable push queue is enabled (connector.push_queue) but " +
                                                   (dir / "push_queue.db").string() + " cannot be opened: "))
        << client.error().message;
}

TEST(PushSinkStatus, ReadsTheClientAndItsQueue) {
    push_queue::testing::QueueFile file;
    auto queue = file.open(1000, nullptr, true);
    const PushSink sink(testing::start_client(testing::settings_for("http://127.0.0.1:9"), queue));
    const auto status = sink.status();
    ASSERT_TRUE(status);
    EXPECT_EQ(status->name, "push");
    EXPECT_EQ(status->backlog, 0u);
    EXPECT_EQ(sink.full_retry_in(), std::nullopt);
    // Stored plus reserved at the quota under block: full.
    std::vector<std::string> filler{push_queue::testing::payload_of(1000)};
    ASSERT_TRUE(queue->enqueue(filler, push_queue::PushRowKind::single, false));
    EXPECT_TRUE(sink.full_retry_in().has_value());
    EXPECT_EQ(PushSink(nullptr).status(), std::nullopt);
}

}  // namespace
}  // namespace kelm::sinks::push_client
