/*
 * Pins the numbers the engine derives from its configuration: defaults, lane counts and
 * capacities, and the bounds given to invocations and nodes. It also checks which sink names are
 * read from a settings object, malformed ones included.
 */
#include "engine/executor/executor.hpp"

#include <gtest/gtest.h>

#include "engine/executor/sink_names.hpp"
#include "engine/pipelines/transform_settings.hpp"

namespace kelm::pipeline::executor {
namespace {

// Only the two script limits are set, so every other expected value comes from a default. The 250
// ms must show up both in the invocation limits and in the node bounds.
TEST(ExecutorSettings, AnAbsentSectionTakesEveryDefault) {
    TransformConfig transform;
    transform.timeout_ms = 250;
    transform.memory_limit_mb = 16;
    const auto settings = executor_settings_from(transform);
    EXPECT_EQ(settings.executor, PipelineExecutorConfig{});
    EXPECT_EQ(settings.lane_count(), 4u);
    EXPECT_EQ(settings.lane_capacity(), 512u);
    const auto limits = settings.limits();
    EXPECT_EQ(limits.total_deadline_ms, 30000u);
    EXPECT_EQ(limits.max_node_steps, 10000u);
    EXPECT_EQ(limits.default_node_timeout_ms, 250u);
    EXPECT_EQ(limits.sink_timeout_ms, 5000u);
    EXPECT_EQ(settings.trace_sample_rate(), 0.01);
    const auto bounds = settings.node_bounds();
    EXPECT_EQ(bounds.timeout_ms, 250u);
    EXPECT_EQ(bounds.memory_limit_mb, 16u);
    EXPECT_EQ(bounds.map_max_iterations, 1000u);
    // max_complexity 100000 is lowered to max_node_steps.
    EXPECT_EQ(bounds.max_complexity, 10000u);
}

TEST(ExecutorSettings, LanesAndTheirCapacity) {
    struct Case {
        std::uint64_t workers, queue_capacity, lanes, capacity;
    };
    // The queue capacity is shared out among the lanes, rounded down, with a floor of 16 each: 100
    // over 3 gives 33, while 10 over 4 would give 2 and is raised to 16. Zero workers still make
    // one lane.
    for (const auto& c : {Case{0, 2048, 1, 2048}, Case{4, 10, 4, 16}, Case{3, 100, 3, 33}, Case{1, 0, 1, 16}}) {
        ExecutorSettings settings;
        settings.executor.workers = c.workers;
        settings.executor.queue_capacity = c.queue_capacity;
        EXPECT_EQ(settings.lane_count(), c.lanes) << c.workers << "/" << c.queue_capacity;
        EXPECT_EQ(settings.lane_capacity(), c.capacity) << c.workers << "/" << c.queue_capacity;
    }
}

TEST(SinkNames, TheSinkThenEveryTextOfSinks) {
    using nlohmann::json;
    struct Case {
        json settings;
        std::vector<std::string> names;
    };
    // Entries that are not text are skipped without ending the list, so "postgres" survives the 3
    // and the null before it. A `sinks` that is a bare string, or settings that are an array,
    // yield no names.
    const std::vector<Case> cases = {
        {json{{"sink", "push"}, {"sinks", {"clickhouse", 3, nullptr, "postgres"}}}, {"push", "clickhouse", "postgres"}},
        {json{{"sink", 1}, {"sinks", "push"}}, {}},
        {json{{"sinks", {"nats"}}}, {"nats"}},
        {json::object(), {}},
        {json::array({"push"}), {}},
    };
    for (const auto& c : cases) EXPECT_EQ(sink_names(c.settings), c.names) << c.settings.dump();
}

}  // namespace
}  // namespace kelm::pipeline::executor
