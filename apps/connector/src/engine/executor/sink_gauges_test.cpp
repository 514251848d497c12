/*
 * Checks the gauges against real sinks: a push queue on a temporary file and two database
 * backlogs. One gauges object is read before and after the queue fills, which shows that it reads
 * live state and keeps no copy.
 */
#include "engine/executor/sink_gauges.hpp"

#include <gtest/gtest.h>

#include "flow/sinks/sink_backlog.hpp"
#include "sinks/push_client/push_client_test_support.hpp"
#include "sinks/push_client/push_sink.hpp"
#include "sinks/sql/backlog_sink.hpp"

namespace kelm::pipeline::executor {
namespace {

using sinks::push_client::testing::record_of_size;
using sinks::push_client::testing::settings_for;
using sinks::push_client::testing::start_client;

TEST(SinkGaugesOverSinks, FullOnlyUnderBlockWithAQuota) {
    // A null set and an empty one both answer "not full".
    EXPECT_EQ(sink_gauges_over(nullptr)->push_full_retry_in(), std::nullopt);
    EXPECT_EQ(sink_gauges_over(std::make_shared<sinks::SinkSet>())->push_full_retry_in(), std::nullopt);

    sinks::push_queue::testing::QueueFile file;
    auto queue = file.open(1000, nullptr, true);
    // The two backlogs hold the same single row against a limit of 1 and differ only in the last
    // option, so that flag alone makes clickhouse full and postgres not.
    auto clickhouse = std::make_shared<sinks::SinkBacklog>("clickhouse", sinks::SinkBacklogOptions{0, 1, true});
    auto postgres = std::make_shared<sinks::SinkBacklog>("postgres", sinks::SinkBacklogOptions{0, 1, false});
    clickhouse->held = 1;
    postgres->held = 1;
    auto set = std::make_shared<sinks::SinkSet>();
    set->add(std::make_shared<sinks::push_client::PushSink>(start_client(settings_for("http://127.0.0.1:9"), queue)));
    set->add(std::make_shared<sinks::sql::BacklogSink>(sinks::SinkKind::clickhouse, clickhouse));
    set->add(std::make_shared<sinks::sql::BacklogSink>(sinks::SinkKind::postgres, postgres));
    auto gauges = sink_gauges_over(set);
    EXPECT_EQ(gauges->push_full_retry_in(), std::nullopt);
    EXPECT_TRUE(gauges->clickhouse_full());
    EXPECT_FALSE(gauges->postgres_full());

    // Stored plus reserved at the quota: full.
    std::vector<std::string> filler{sinks::push_queue::testing::payload_of(1000)};
    // A payload of 1000 meets the quota of 1000 exactly, and reaching it is already full.
    ASSERT_TRUE(queue->enqueue(filler, sinks::push_queue::PushRowKind::single, false));
    EXPECT_TRUE(gauges->push_full_retry_in().has_value());
}

}  // namespace
}  // namespace kelm::pipeline::executor
