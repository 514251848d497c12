// The flow document shipped with the example configuration, on the real node
// run-times: it loads from the data directory with no finding, and a tick of
// its schedule reaches the local store and the live hub as one valid machine
// record per reading, stamped with the tick's time.
#include <kelm_testing/checkout_paths.hpp>
#include <algorithm>

#include <gtest/gtest.h>

#include "core/log_capture_test_support.hpp"
#include "core/machine_record.hpp"
#include "engine/deploy/deploy_test_support.hpp"
#include "engine/flow_test/dry_run.hpp"

namespace kelm::pipeline::deploy {
namespace {

using core::test_support::LogCapture;
using testing::DeployBench;

std::string example_flow() {
    return testing::file_text(kelm::checkout::source_dir() / "examples/flow.json");
}

// A bench whose nodes are the ones the service builds, the sink included
// (with no target: a test run only records what it would deliver).
struct ExampleBench : DeployBench {
    ExampleBench() {
        services.builders = compile::default_node_builders(pool.get_executor());
        services.builders.make.sink = compile::sink_node_constructor(nullptr);
        // The service always opens the local store.
        services.outputs.sinks.set(sinks::SinkKind::storage);
    }
    ~ExampleBench() {
        engine->close();
        pool.join();
    }
    boost::asio::thread_pool pool{1};
};

TEST(ExampleFlow, LoadsFromTheDataDirectoryWithEveryNodeCompiled) {
    const std::string text = example_flow();
    ASSERT_FALSE(text.empty());
    ExampleBench bench;
    testing::write_text(bench.flow_json(), text);
    LogCapture log(testing::kPipelineLog);
    bench.load();
    for (const auto& line : log.lines()) EXPECT_FALSE(line.starts_with("error:")) << line;
    EXPECT_EQ(bench.installed_keys(), std::vector<std::string>{"schedule:heartbeat"});

    const auto rt = bench.prepare(testing::flow(text));
    EXPECT_EQ(testing::lines(rt.issues), std::vector<std::string>{});
    EXPECT_EQ(testing::lines(rt.warnings), std::vector<std::string>{});
}

TEST(ExampleFlow, ATickStoresOneMachineRecordPerReadingAtTheTickTime) {
    ExampleBench bench;
    flow_test::FlowTestContext context;
    context.executor = bench.engine;
    context.builders = bench.services.builders;
    context.blocking = bench.pool.get_executor();
    const auto doc = testing::flow(example_flow());
    auto result = bench.runtime.run(flow_test::run_flow_test(context, doc, "heartbeat", std::nullopt));
    ASSERT_TRUE(result) << result.error().message;

    const std::string fired = result->record_used.at("_schedule").at("scheduled_for_utc");
    const auto& effects = result->sink_effects;
    ASSERT_TRUE(effects.is_array()) << effects.dump();
    // "node|targets|machine" per delivery, in the order they happened.
    std::vector<std::string> deliveries;
    for (const auto& effect : effects) {
        SCOPED_TRACE(effect.dump());
        const auto& delivery = effect.at("record");
        const auto record = core::CanonicalMachineData::from_value(delivery.at("record"));
        ASSERT_TRUE(record) << record.error().message;
        EXPECT_EQ(core::format_rfc3339_seconds(record->timestamp), fired);
        EXPECT_EQ(record->source, "schedule");
        deliveries.push_back(effect.at("node_id").get<std::string>() + "|" + delivery.at("would_deliver_to").dump() +
                             "|" + record->machine.id);
    }
    std::sort(deliveries.begin(), deliveries.end());
    EXPECT_EQ(deliveries, (std::vector<std::string>{R"(live|["hub"]|lathe-2)", R"(live|["hub"]|mill-1)",
                                                    R"(store|["storage"]|lathe-2)", R"(store|["storage"]|mill-1)"}));
}

}  // namespace
}  // namespace kelm::pipeline::deploy
