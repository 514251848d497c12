/*
 * Checks the engine slot and the counter snapshot on an executor whose counters the tests set by
 * hand, without sending events through it. The first test follows the slot from empty to filled
 * through the API's view and the health hook. The others fill the executor's statistics, the
 * invocation statistics, the webhook table or the live flow, take a snapshot with engine_counters
 * and compare its fields. Two of them also pass it through engine_summary, so the names in the
 * published JSON are covered as well.
 */
#include "startup/engine_handles.hpp"

#include <gtest/gtest.h>

#include "api/routes/health.hpp"
#include "engine/executor/executor_test_support.hpp"
#include "engine/executor/invocation_stats.hpp"
#include "engine/executor/release_manager.hpp"

namespace kelm::startup {
namespace {

namespace exec = pipeline::executor;
using exec::testing::RunDouble;
using exec::testing::Runtime;

// Creates an executor on the given runtime with a test double as its runner. The runtime is passed
// by reference and belongs to the test.
std::shared_ptr<pipeline::PipelineExecutor> engine_on(Runtime& runtime, exec::ExecutorSettings settings = {}) {
    return pipeline::PipelineExecutor::create(
        pipeline::ExecutorParts{.settings = std::move(settings),
                                .runtime = runtime.executor(),
                                .runner = std::make_shared<RunDouble>()->runner()});
}

TEST(EngineSlots, TheApiSeesTheEngineOnceStartUpHasFilledTheSlot) {
    // Declared before the engine in each test, so it is destroyed after the test's own handles to
    // the engine.
    Runtime runtime;
    auto slot = std::make_shared<EngineSlot>();
    // The view and the hook are made while the slot is still empty. Had they copied the engine
    // here, the checks after the slot is filled would fail.
    const auto view = engine_slots_over(slot);
    const auto hook = engine_counters_hook(slot);
    EXPECT_EQ(view->executor(), nullptr);
    EXPECT_EQ(hook(), std::nullopt);

    auto engine = engine_on(runtime);
    // The other handles stay null. The hook still answers, because it needs just the executor and
    // accepts missing invocation statistics.
    slot->set({.executor = engine});
    EXPECT_EQ(view->executor(), engine);
    EXPECT_TRUE(hook().has_value());
    // Release management does not run yet.
    EXPECT_EQ(view->release_manager(engine), nullptr);

    // Once the engine has its release manager, the API reaches that one.
    auto release = std::make_shared<pipeline::ReleaseManager>(pipeline::ReleaseParts{});
    ASSERT_TRUE(engine->flow_state().set_release_manager(release));
    EXPECT_EQ(view->release_manager(engine), release);
    // A null executor gives a null release manager, although the engine in the slot has one by
    // now.
    EXPECT_EQ(view->release_manager(nullptr), nullptr);
}

TEST(EngineCounters, EveryCounterLandsInItsOwnField) {
    Runtime runtime;
    exec::ExecutorSettings settings;
    settings.executor.total_deadline_ms = 1234;
    settings.executor.max_node_steps = 77;
    auto engine = engine_on(runtime, settings);
    // Distinct values, so that two fields read from the same counter show.
    exec::ExecutorStats& s = engine->stats();
    s.enqueued = 101;
    s.completed = 102;
    s.queue_depth = 103;
    s.unrouted = 104;
    s.rejected_closed = 105;
    s.panics = 106;
    s.backpressured = 107;
    s.backpressure_lost = 108;
    auto runs = std::make_shared<exec::InvocationStats>();
    runs->step_limit_kills = 201;
    runs->deadline_kills = 202;
    runs->node_timeouts = 203;
    runs->node_failures = 204;
    runs->unwired_drops = 205;
    runs->terminal_unrouted = 206;
    runs->error_routed = 207;
    runs->compensations = 208;
    // Kept apart from the two numbered series, because it is added to the process-wide count and
    // does not appear as a field of its own.
    runs->drops = 9;
    // The three sink times are 4, 6 and 0: they add up to 10, and 10 / 3 gives an average of 3 in
    // whole numbers, with a maximum of 6. The zero must count as a run; without it the average
    // would be 5 over 2 runs.
    runs->note_latency("sink", 4);
    runs->note_latency("sink", 6);
    runs->note_latency("sink", 0);
    runs->note_latency("transform", 50);

    const auto c = engine_counters(*engine, runs.get());
    EXPECT_EQ(c.flow_version, 0u);
    EXPECT_EQ(c.total_deadline_ms, 1234u);
    EXPECT_EQ(c.max_node_steps, 77u);
    // Losses counted by the lanes process-wide and by the runs together.
    EXPECT_EQ(c.drops, exec::engine_drops().load() + 9);
    const api::ExecutorCounters& k = c.stats;
    // The order here must match the expected values below, since the two arrays are compared by
    // position; a failure prints that position. The count of dead letters is not in the list and
    // is checked with the live flow further down.
    const std::uint64_t got[] = {
        k.enqueued,      k.completed,         k.queue_depth,      k.unrouted,       k.rejected_closed, k.panics,
        k.backpressured, k.backpressure_lost, k.step_limit_kills, k.deadline_kills, k.node_timeouts,   k.node_failures,
        k.unwired_drops, k.terminal_unrouted, k.error_routed,     k.compensations};
    const std::uint64_t want[] = {101, 102, 103, 104, 105, 106, 107, 108, 201, 202, 203, 204, 205, 206, 207, 208};
    for (std::size_t i = 0; i < std::size(want); ++i) EXPECT_EQ(got[i], want[i]) << i;
    EXPECT_TRUE(c.hooks.empty());

    // The buckets come out under their kinds' names.
    const auto latency = api::routes::engine_summary(c)["stats"]["node_latency"];
    EXPECT_EQ(latency["sink"], (nlohmann::json{{"avg_us", 3}, {"count", 3}, {"max_us", 6}}));
    EXPECT_EQ(latency["transform"], (nlohmann::json{{"avg_us", 50}, {"count", 1}, {"max_us", 50}}));
    // A kind that never ran is still listed, and its average is 0 rather than a division by its
    // count of 0.
    EXPECT_EQ(latency["printer"], (nlohmann::json{{"avg_us", 0}, {"count", 0}, {"max_us", 0}}));
}

TEST(EngineCounters, WithoutTheRunsCountersTheirFieldsReadZero) {
    Runtime runtime;
    auto engine = engine_on(runtime);
    // One executor counter is set to show that a null pointer for the invocation statistics clears
    // just the fields that come from them.
    engine->stats().completed = 5;
    const auto c = engine_counters(*engine, nullptr);
    EXPECT_EQ(c.stats.completed, 5u);
    EXPECT_EQ(c.stats.node_failures, 0u);
    EXPECT_EQ(c.drops, exec::engine_drops().load());
    for (const auto& bucket : c.latency) EXPECT_EQ(bucket.count, 0u);
}

// The status lists every installed webhook with the counters its receiver
// keeps.
TEST(EngineCounters, EveryInstalledWebhookWithItsCounters) {
    Runtime runtime;
    auto engine = engine_on(runtime);
    sources::webhook::WebhookRoute doku;
    doku.name = "payments";
    doku.source_id = "pay_in";
    doku.spec.signature = sources::webhook::DokuSignature{.client_id = "c", .secret = "s"};
    doku.spec.respond = sources::webhook::RespondMode::on_receipt;
    sources::webhook::WebhookRoute hmac;
    hmac.name = "alerts";
    hmac.source_id = "alert_in";
    hmac.spec.signature = sources::webhook::HmacSha256Signature{.header = "x-sig", .secret = "s"};
    // Installed with payments first, while the status below lists alerts first: the order comes
    // from the installed table and not from this list.
    engine->flow_state().webhooks().install({doku, hmac});
    // The installed route shares this counter object, so writing through the reference changes
    // what the next snapshot reads.
    auto& counters = *engine->flow_state().webhooks().find("payments")->counters;
    counters.received = 9;
    counters.accepted = 4;
    counters.bad_signature = 1;
    counters.ip_denied = 1;
    counters.too_large = 1;
    counters.bad_body = 1;
    counters.unrouted = 2;
    counters.backpressured = 1;
    counters.last_accepted = 1'700'000'000'000;
    counters.set_last_reject("bad signature");

    const auto webhooks = api::routes::engine_summary(engine_counters(*engine, nullptr))["webhooks"];
    // Must hold before the entries are indexed below.
    ASSERT_EQ(webhooks.size(), 2u);
    EXPECT_EQ(webhooks[0]["name"], "alerts");
    EXPECT_EQ(webhooks[0]["scheme"], "hmac_sha256");
    // The test sets no respond mode on this route, so this also fixes the name under which the
    // default is published.
    EXPECT_EQ(webhooks[0]["respond"], "on_done");
    EXPECT_EQ(webhooks[0]["received"], 0);
    // Compares the whole object, so a missing, renamed or additional key fails as well as a wrong
    // value.
    EXPECT_EQ(webhooks[1], (nlohmann::json{{"accepted", 4},
                                           {"backpressured", 1},
                                           {"bad_body", 1},
                                           {"bad_signature", 1},
                                           {"ip_denied", 1},
                                           {"last_accept", 1'700'000'000'000},
                                           {"last_reject", "bad signature"},
                                           {"name", "payments"},
                                           {"node_id", "pay_in"},
                                           {"path", "/api/hooks/payments"},
                                           {"received", 9},
                                           {"respond", "on_receipt"},
                                           {"scheme", "doku"},
                                           {"too_large", 1},
                                           {"unrouted", 2}}));
}

// The live flow's version and its enabled sink nodes with their counters.
TEST(EngineCounters, TheLiveFlowsVersionAndSinkNodes) {
    Runtime runtime;
    auto engine = engine_on(runtime);
    auto live = std::make_shared<exec::LiveFlow>();
    live->version = 2;
    // Four nodes of which two may be reported: "off" is a disabled sink and "t" is not a sink.
    // "store" names its target with sink, "fan" with sinks, so both spellings are read.
    auto doc = pipeline::model::FlowDoc::from_json_text(
        R"({"nodes":[{"id":"store","type":"sink","sink":"sqlite"},{"id":"off","type":"sink","sink":"hub","disabled":true},)"
        R"({"id":"fan","type":"sink","sinks":["ws","nats"]},{"id":"t","type":"transform"}],"edges":[]})");
    // The document is moved out below, which needs a successful parse.
    ASSERT_TRUE(doc) << doc.error().message;
    live->flow = std::make_shared<const pipeline::model::FlowDoc>(std::move(*doc));
    auto counters = std::make_shared<exec::NodeCounterMap>();
    (*counters)["store"] = std::make_shared<exec::NodeCounters>();
    (*counters)["store"]->in = 5;
    (*counters)["store"]->out = 4;
    (*counters)["store"]->err = 1;
    // The map has an entry for "store" alone, which leaves "fan" as the node without counters.
    live->node_counters = counters;
    // Everything is filled in before this call, because publishing makes the flow the live one
    // that the snapshot reads.
    engine->flow_state().publish(live);

    auto runs = std::make_shared<exec::InvocationStats>();
    runs->dead_lettered = 3;
    const auto c = engine_counters(*engine, runs.get());
    EXPECT_EQ(c.flow_version, 2u);
    EXPECT_EQ(c.stats.dead_lettered, 3u);
    ASSERT_EQ(c.sink_nodes.size(), 2u);
    EXPECT_EQ(c.sink_nodes[0].node_id, "store");
    // The result is the kind of target and not the configured name, so "sqlite" is expected as
    // "storage" here and "ws" as "hub" below.
    EXPECT_EQ(c.sink_nodes[0].sinks, std::vector<std::string>{"storage"});
    EXPECT_EQ((std::array{c.sink_nodes[0].in, c.sink_nodes[0].out, c.sink_nodes[0].err}), (std::array<std::uint64_t, 3>{5, 4, 1}));
    EXPECT_EQ(c.sink_nodes[1].node_id, "fan");
    EXPECT_EQ(c.sink_nodes[1].sinks, (std::vector<std::string>{"hub", "nats"}));
    // No counter entry exists for this node, so it is listed with 0 instead of being left out.
    EXPECT_EQ(c.sink_nodes[1].in, 0u);
}

}  // namespace
}  // namespace kelm::startup
