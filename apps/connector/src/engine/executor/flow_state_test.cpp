/*
 * Checks the engine's shared slots and tables, both on one thread and with readers racing
 * installs. The single-threaded tests cover whole replacement, first value wins and take once, and
 * run small case lists through ReleaseManager. The racing tests alternate between two generations
 * chosen so that a mix of them shows. Their readers count inconsistencies in an atomic, which is
 * compared with zero once the threads are joined.
 */
#include "engine/executor/flow_state.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "engine/executor/executor_test_support.hpp"
#include "engine/executor/release_manager.hpp"

namespace kelm::pipeline::executor {
namespace {

using testing::pipeline_with;
using testing::RunDouble;
using testing::Runtime;

sources::webhook::WebhookRoute hook(std::string name, std::string source_id) {
    sources::webhook::WebhookRoute route;
    route.name = std::move(name);
    route.source_id = std::move(source_id);
    return route;
}

// Gives a braced list its vector type, so that `auto` variables can be built from one.
std::vector<sources::webhook::WebhookRoute> hooks(std::vector<sources::webhook::WebhookRoute> list) {
    return list;
}

TEST(WebhookTable, InstallReplacesTheWholeMapAndALaterRouteOfANameWins) {
    WebhookTable table;
    EXPECT_EQ(table.find("orders"), nullptr);

    // The name "orders" comes twice, with s1 and then s3: the later entry replaces the earlier
    // one, which leaves two names from three routes.
    table.install(hooks({hook("orders", "s1"), hook("returns", "s2"), hook("orders", "s3")}));
    ASSERT_NE(table.find("orders"), nullptr);
    EXPECT_EQ(table.find("orders")->route.source_id, "s3");
    EXPECT_EQ(table.installed()->size(), 2u);

    table.install(hooks({hook("returns", "s9")}));
    EXPECT_EQ(table.find("orders"), nullptr);
    EXPECT_EQ(table.find("returns")->route.source_id, "s9");

    // An empty install is a valid one and removes every route.
    table.install({});
    EXPECT_TRUE(table.installed()->empty());
}

TEST(WebhookTable, CountersOfANameSurviveItsRemovalAndReturn) {
    WebhookTable table;
    table.install(hooks({hook("orders", "s1")}));
    // This handle is kept across the installs below, so the counters can be compared after the
    // name has gone and come back.
    const auto first = table.find("orders");
    first->counters->received += 5;
    first->counters->bad_signature += 2;

    table.install(hooks({hook("other", "s2")}));
    EXPECT_EQ(table.find("orders"), nullptr);
    table.install(hooks({hook("orders", "s7")}));

    const auto again = table.find("orders");
    // Compares identity, not just numbers: a request still holding the old entry and one using the
    // new entry must count into the same object.
    EXPECT_EQ(again->counters, first->counters);
    EXPECT_EQ(again->counters->received.load(), 5u);
    EXPECT_EQ(again->counters->bad_signature.load(), 2u);
    // A name never installed before starts at zero.
    table.install(hooks({hook("fresh", "s8")}));
    EXPECT_EQ(table.find("fresh")->counters->received.load(), 0u);
}

TEST(WebhookTable, AFindDuringInstallsSeesOneInstallWhole) {
    WebhookTable table;
    // Two generations: the first has both hooks from source "a", the
    // second only "x" from source "b".
    const auto first = hooks({hook("x", "a"), hook("y", "a")});
    const auto second = hooks({hook("x", "b")});
    // Installed before the reader starts, as "x" missing from a still empty table would count as a
    // fault.
    table.install(first);

    std::atomic<bool> stop{false};
    std::atomic<int> mixed{0};
    std::thread reader([&] {
        while (!stop.load()) {
            // Both names are looked up in this one map. Two separate find() calls could fall on
            // either side of an install and differ without any fault.
            const auto map = table.installed();
            const auto x = map->find("x");
            if (x == map->end()) {
                ++mixed;
                continue;
            }
            const bool has_y = map->contains("y");
            // In a whole generation "y" is there exactly when "x" comes from "a"; "y" beside
            // source "b", or "a" without "y", means a mix.
            if (has_y != (x->second->route.source_id == "a")) ++mixed;
            // This lookup may already see a later install, so only presence is checked: both
            // generations have "x".
            if (!table.find("x")) ++mixed;
        }
    });
    // Even rounds install the second generation and odd rounds the first, so every round really
    // changes the map.
    for (int i = 0; i < 2000; ++i) table.install(i % 2 ? first : second);
    stop = true;
    reader.join();
    EXPECT_EQ(mixed.load(), 0);
}

TEST(FlowState, SlotsKeepTheirFirstValue) {
    FlowState state;
    EXPECT_EQ(state.flow_path(), std::nullopt);
    EXPECT_EQ(state.keep_flow_path("/data/a/flow.json"), "/data/a/flow.json");
    // The second path is ignored and the stored one comes back, so callers must use the returned
    // path and not their own argument.
    EXPECT_EQ(state.keep_flow_path("/data/b/flow.json"), "/data/a/flow.json");
    EXPECT_EQ(state.flow_path(), std::filesystem::path("/data/a/flow.json"));

    EXPECT_EQ(state.release_manager(), nullptr);
    auto first = std::make_shared<ReleaseManager>(ReleaseParts{});
    EXPECT_TRUE(state.set_release_manager(first));
    EXPECT_FALSE(state.set_release_manager(std::make_shared<ReleaseManager>(ReleaseParts{})));
    EXPECT_EQ(state.release_manager(), first);

    // An engine started without release management keeps none.
    FlowState without;
    // Null is accepted as the one value the slot will take, which is why the real manager on the
    // next line is refused.
    EXPECT_TRUE(without.set_release_manager(nullptr));
    EXPECT_FALSE(without.set_release_manager(first));
    EXPECT_EQ(without.release_manager(), nullptr);
}

TEST(FlowState, PendingLegacyFilesAreTakenOnce) {
    FlowState state;
    state.set_pending_legacy({"/d/a.yaml", "/d/b.yaml"});
    EXPECT_EQ(state.take_pending_legacy(), (std::vector<std::filesystem::path>{"/d/a.yaml", "/d/b.yaml"}));
    // The first take moved the list out, so a second deploy finds nothing to set aside.
    EXPECT_TRUE(state.take_pending_legacy().empty());
}

TEST(FlowState, TheLiveRecordStartsEmptyAndIsReplacedWhole) {
    FlowState state;
    const auto empty = state.live();
    ASSERT_NE(empty, nullptr);
    EXPECT_EQ(empty->version, 0u);
    EXPECT_EQ(empty->flow, nullptr);
    // The counter map is there from the start, though empty, while the flow itself is still null:
    // readers must check the flow.
    ASSERT_NE(empty->node_counters, nullptr);

    // Filled in while still mutable; publishing converts it to a pointer to const, and from then
    // on it is shared with readers.
    auto next = std::make_shared<LiveFlow>();
    next->version = 4;
    state.publish(next);
    EXPECT_EQ(state.live()->version, 4u);
    // A reader keeps the record it took.
    EXPECT_EQ(empty->version, 0u);
}

TEST(ReleaseManager, OnlyANamedProtectedEnvironmentProtects) {
    struct Case {
        std::optional<release::EnvironmentConfig> env;
        std::optional<std::string> expected;
    };
    // Protection needs both a name and the flag: "dev" lacks the flag, the third case lacks the
    // name, and only "prod" has both.
    const Case cases[] = {
        {std::nullopt, std::nullopt},
        {release::EnvironmentConfig{"dev", std::nullopt, false}, std::nullopt},
        {release::EnvironmentConfig{"", std::nullopt, true}, std::nullopt},
        {release::EnvironmentConfig{"prod", std::nullopt, true}, "prod"},
    };
    for (const auto& c : cases) {
        ReleaseParts parts;
        parts.settings.environment = c.env;
        EXPECT_EQ(ReleaseManager(parts).protected_environment(), c.expected);
    }
}

TEST(ReleaseManager, TheCommitRunsOnlyWhenConfiguredAndAvailable) {
    // The callback is never run here; the test only looks at whether auto_commit() hands one out.
    const GitAutoCommit commit = [](std::uint64_t) -> Result<std::optional<std::string>> { return std::nullopt; };
    struct Case {
        std::optional<release::GitConfig> git;
        bool can_commit;
        bool expected;
    };
    const Case cases[] = {
        {std::nullopt, true, false},
        {release::GitConfig{false, "/repo"}, true, false},
        {release::GitConfig{true, "/repo"}, false, false},
        {release::GitConfig{true, "/repo"}, true, true},
    };
    for (const auto& c : cases) {
        ReleaseParts parts;
        parts.settings.git = c.git;
        if (c.can_commit) parts.git_commit = commit;
        EXPECT_EQ(ReleaseManager(parts).auto_commit() != nullptr, c.expected);
    }
}

// Records of machine m1 of source s always find a route, and the route they
// find belongs to the table it was looked up in.
TEST(RouteInstalls, LookupsDuringInstallsSeeTheOldTableOrTheNewOne) {
    Runtime runtime;
    auto engine = PipelineExecutor::create(ExecutorParts{
        .settings = {}, .runtime = runtime.executor(), .runner = std::make_shared<RunDouble>()->runner()});
    // The first table matches s/m1 by its exact key and the second only by "s:*", so a lookup must
    // succeed in both while the key it finds tells which table answered.
    const PipelineMap first{{"s:m1", pipeline_with("s:m1", {"gen1"})}, {"s:*", pipeline_with("s:*", {"gen1"})}};
    const PipelineMap second{{"s:*", pipeline_with("s:*", {"gen2"})}, {"t:*", pipeline_with("t:*", {"gen2"})}};
    engine->install_pipelines(first);

    std::atomic<bool> stop{false};
    std::atomic<int> faults{0};
    std::vector<std::thread> readers;
    for (int r = 0; r < 3; ++r) {
        readers.emplace_back([&] {
            while (!stop.load()) {
                // Asked apart from the snapshot below, so it may see another generation; only a
                // missing route is a fault.
                if (!engine->route("s", "m1", false)) ++faults;
                const auto table = engine->routes();
                const auto key = table->lookup("s", "m1");
                const auto pipeline = key ? table->pipeline(*key) : nullptr;
                if (!pipeline) {
                    ++faults;
                    continue;
                }
                // The found pipeline's first node names the generation, and every other pipeline
                // in the same snapshot must carry the same name.
                const std::string gen = pipeline->order.front();
                for (const auto& [k, p] : table->pipelines)
                    if (p->order.front() != gen) ++faults;
                if ((*key == "s:m1") != (gen == "gen1")) ++faults;
                // The "t:*" route exists only in the second table, so finding it beside gen1, or
                // missing it beside gen2, shows a mix.
                if ((table->lookup("t", "m1") != nullptr) != (gen == "gen2")) ++faults;
            }
        });
    }
    for (int i = 0; i < 2000; ++i) engine->install_pipelines(i % 2 ? first : second);
    stop = true;
    for (auto& t : readers) t.join();
    EXPECT_EQ(faults.load(), 0);
    engine->close();
}

}  // namespace
}  // namespace kelm::pipeline::executor
