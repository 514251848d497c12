// Back-pressure before acceptance: only sinks a record's route reaches
// count, push before ClickHouse before PostgreSQL, the catch-all route only
// for polled records, and the push queue's retry delay kept to 5..60 s.
#include "engine/executor/route_sinks.hpp"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include "engine/executor/executor.hpp"
#include "engine/executor/route_table.hpp"

namespace kelm::pipeline::executor {
namespace {

using namespace std::chrono_literals;

// A compiled route whose sink nodes name `sink_names` (one node each).
std::shared_ptr<const CompiledPipeline> sink_route_to(std::string key, std::vector<std::string> sink_names) {
    auto pipeline = std::make_shared<CompiledPipeline>();
    pipeline->input.id = key;
    pipeline->input.entry = "src";
    pipeline->input.nodes.emplace_back(nodes::PassNodeSpec{"src"});
    int i = 0;
    for (auto& name : sink_names)
        pipeline->input.nodes.emplace_back(nodes::SinkNodeSpec{"k" + std::to_string(i++), {name}, std::nullopt});
    return pipeline;
}

struct Gauges : SinkGauges {
    std::optional<std::chrono::milliseconds> push;
    bool clickhouse = false;
    bool postgres = false;
    std::optional<std::chrono::milliseconds> push_full_retry_in() const override { return push; }
    bool clickhouse_full() const override { return clickhouse; }
    bool postgres_full() const override { return postgres; }
};

RouteTable routes_table_of(std::vector<std::shared_ptr<const CompiledPipeline>> routes) {
    PipelineMap map;
    for (auto& r : routes) map.emplace(r->input.id, r);
    return RouteTable::build(std::move(map));
}

TEST(ResolveRoutes, OnlyTheSinksARouteReachesCount) {
    const auto table =
        routes_table_of({sink_route_to("webhook:orders", {" Storage "}), sink_route_to("webhook:pay", {"http", "ch"}),
                         sink_route_to("plc:*", {"pg"}), sink_route_to("*", {"push"})});
    Gauges g;
    g.push = 2s;
    g.clickhouse = true;
    // A flow that ends only in local storage is never refused for a full push queue.
    EXPECT_EQ(resolve_routes(table, g, "webhook", "orders", true), std::nullopt);
    // Push is tested first.
    EXPECT_EQ(resolve_routes(table, g, "webhook", "pay", true), (SinkRefusal{"push", 5}));
    g.push.reset();
    EXPECT_EQ(resolve_routes(table, g, "webhook", "pay", true), (SinkRefusal{"clickhouse", 10}));
    // The source-wide route of a polled source.
    EXPECT_EQ(resolve_routes(table, g, "plc", "m1", false), std::nullopt);
    g.postgres = true;
    EXPECT_EQ(resolve_routes(table, g, "plc", "m1", false), (SinkRefusal{"postgres", 10}));
}

TEST(ResolveRoutes, TheCatchAllCountsOnlyForPolledRecords) {
    const auto table = routes_table_of({sink_route_to("*", {"push"})});
    Gauges g;
    g.push = 30s;
    EXPECT_EQ(resolve_routes(table, g, "webhook", "orders", true), std::nullopt);
    EXPECT_EQ(resolve_routes(table, g, "modbus", "press-1", false), (SinkRefusal{"push", 30}));
    // No route at all: nothing here (the submit reports the record unrouted).
    EXPECT_EQ(resolve_routes(routes_table_of({}), g, "modbus", "press-1", false), std::nullopt);
}

TEST(ResolveRoutes, PushRetryDelayIsKeptBetweenFiveAndSixtySeconds) {
    const std::vector<std::pair<std::chrono::milliseconds, std::uint32_t>> cases = {
        {-3s, 5}, {0ms, 5}, {2s, 5}, {5999ms, 5}, {6s, 6}, {30s, 30}, {60999ms, 60}, {10min, 60},
    };
    for (const auto& [wait, secs] : cases) EXPECT_EQ(push_retry_after_secs(wait), secs) << wait.count();
}

}  // namespace
}  // namespace kelm::pipeline::executor

namespace kelm::pipeline::executor {
namespace {

TEST(ResolveRoutes, TheEngineAnswersFromItsInstalledRoutesAndHoldsPolledRecordsByIt) {
    boost::asio::io_context io;
    auto gauges = std::make_shared<Gauges>();
    auto engine = PipelineExecutor::create(ExecutorParts{.runtime = io.get_executor(), .gauges = gauges});
    // Before anything is installed no route exists, so nothing is refused.
    gauges->push = 12s;
    EXPECT_EQ(engine->resolve_routes("modbus", "press-1", false), std::nullopt);

    PipelineMap routes;
    routes.emplace("*", sink_route_to("*", {"webhook"}));
    engine->install_pipelines(std::move(routes));
    EXPECT_EQ(engine->resolve_routes("modbus", "press-1", false), (SinkRefusal{"push", 12}));
    EXPECT_EQ(engine->resolve_routes("webhook", "orders", true), std::nullopt);
    ASSERT_TRUE(engine->sink_full());
    EXPECT_TRUE(engine->sink_full()("modbus", "press-1"));
    gauges->push.reset();
    EXPECT_FALSE(engine->sink_full()("modbus", "press-1"));
    engine->close();
}

}  // namespace
}  // namespace kelm::pipeline::executor
