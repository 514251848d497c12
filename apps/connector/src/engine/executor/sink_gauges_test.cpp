#include "engine/executor/sink_gauges.hpp"

#include <gtest/gtest.h>

#include "sinks/push_client/push_client_test_support.hpp"
#include "flow/sinks/sink_backlog.hpp"

namespace kelm::pipeline::executor {
namespace {

using sinks::push_client::testing::record_of_size;
using sinks::push_client::testing::settings_for;
using sinks::push_client::testing::start_client;

TEST(SinkGaugesOverHandles, FullOnlyUnderBlockWithAQuota) {
    EXPECT_EQ(sink_gauges_over({})->push_full_retry_in(), std::nullopt);

    sinks::push_queue::testing::QueueFile file;
    auto queue = file.open(1000, nullptr, true);
    connector::SinkHandles handles;
    handles.push = start_client(settings_for("http://127.0.0.1:9"), queue);
    handles.clickhouse = std::make_shared<sinks::SinkBacklog>("clickhouse", sinks::SinkBacklogOptions{0, 1, true});
    handles.postgres = std::make_shared<sinks::SinkBacklog>("postgres", sinks::SinkBacklogOptions{0, 1, false});
    handles.clickhouse->held = 1;
    handles.postgres->held = 1;
    auto gauges = sink_gauges_over(handles);
    EXPECT_EQ(gauges->push_full_retry_in(), std::nullopt);
    EXPECT_TRUE(gauges->clickhouse_full());
    EXPECT_FALSE(gauges->postgres_full());

    // Stored plus reserved at the quota: full.
    std::vector<std::string> filler{sinks::push_queue::testing::payload_of(1000)};
    ASSERT_TRUE(queue->enqueue(filler, sinks::push_queue::PushRowKind::single, false));
    EXPECT_TRUE(gauges->push_full_retry_in().has_value());
}

}  // namespace
}  // namespace kelm::pipeline::executor
