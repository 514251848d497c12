/*
 * Checks the health replies at two levels: the handlers are called directly on a fake source, and
 * the mounted routes are called through a router. Most handler tests compare the whole JSON text,
 * so a renamed member, a changed order or a null turned into an absent member fails them. The
 * fake's public fields set the state, and its lock counter shows when a handler consulted the
 * connector. The last test swaps in its own blocking runner to see where the queue backlog is
 * read.
 */
#include "api/routes/health.hpp"

#include <gtest/gtest.h>

#include <limits>

#include "api/routes/routes_test_support.hpp"
#include "core/json_writer.hpp"

namespace kelm::api::routes {
namespace {

using testing::FakeHa;
using testing::FakeHealth;

// Goes through the project's own JSON writer, so the expected strings pin exact bytes, key order
// included.
std::string text(const nlohmann::json& body) {
    return core::to_json_text(body);
}

TEST(HealthApi, HealthBodyAndTimestampFraction) {
    FakeHealth source;
    // Seconds and nanoseconds since the epoch. With no nanoseconds the timestamp has no fraction;
    // half a second, used further down, gives `.500`.
    const core::Instant whole{1'700'000'000, 0};
    auto ok = HealthApi::health(&source, whole);
    EXPECT_EQ(ok.status, 200);
    EXPECT_EQ(ok.body, R"({"status":"ok","timestamp":"2023-11-14T22:13:20+00:00"})");
    ASSERT_EQ(ok.headers.size(), 1u);
    EXPECT_EQ(ok.headers[0].name, "content-type");
    EXPECT_EQ(ok.headers[0].value, "application/json");
    // The verdict takes the read lock once per probe.
    EXPECT_EQ(source.locks_taken, 1);

    source.poller.alive = false;  // a loop waits to restart after a crash
    auto degraded = HealthApi::health(&source, core::Instant{1'700'000'000, 500'000'000});
    EXPECT_EQ(degraded.status, 503);
    EXPECT_EQ(degraded.body, R"({"status":"degraded","timestamp":"2023-11-14T22:13:20.500+00:00"})");
}

// One row of the readiness table: the state to set on a fresh fake and the reply it must give.
struct ReadyCase {
    std::string label;
    std::size_t adapters;
    bool engine;
    bool alive;
    bool running;
    // Empty means no high availability, and the expected body then has no `role`.
    std::optional<std::pair<bool, bool>> ha;  // leader, serving
    int status;
    std::string body;
};

// The first five rows change one condition at a time without high availability; the rest add the
// lease. The final row shows that an active leader is still held back by a connector that is not
// running.
TEST(HealthApi, ReadinessVerdicts) {
    const std::vector<ReadyCase> cases = {
        {"nothing to run", 0, false, true, true, std::nullopt, 503, R"({"ready":false})"},
        {"one healthy adapter", 1, false, true, true, std::nullopt, 200, R"({"ready":true})"},
        {"flow engine only", 0, true, true, true, std::nullopt, 200, R"({"ready":true})"},
        {"crashed loop", 1, false, false, true, std::nullopt, 503, R"({"ready":false})"},
        {"not started", 1, false, true, false, std::nullopt, 503, R"({"ready":false})"},
        {"standby", 1, false, true, true, std::pair{false, false}, 503, R"({"ready":false,"role":"standby"})"},
        {"promoting", 1, false, true, true, std::pair{true, false}, 503, R"({"ready":false,"role":"promoting"})"},
        {"active", 1, false, true, true, std::pair{true, true}, 200, R"({"ready":true,"role":"active"})"},
        {"active, not running", 1, false, true, false, std::pair{true, true}, 503,
         R"({"ready":false,"role":"active"})"},
    };
    for (const ReadyCase& c : cases) {
        // Puts the row's label in any failure message, since the assertions below are shared by
        // all rows.
        SCOPED_TRACE(c.label);
        FakeHealth source;
        // Only the number of adapters counts for readiness, so default-built ones will do.
        source.adapters.resize(c.adapters);
        // Default counters are enough: readiness asks whether an engine exists, not what it has
        // done.
        if (c.engine) source.engine_ = EngineCounters{};
        source.poller.alive = c.alive;
        source.running_ = c.running;
        if (c.ha) {
            source.ha_ = std::make_shared<FakeHa>();
            source.ha_->fields.leader_flag = c.ha->first;
            source.ha_->fields.serving = c.ha->second;
        }
        auto reply = HealthApi::ready(&source);
        EXPECT_EQ(reply.status, c.status);
        EXPECT_EQ(text(reply.body), c.body);
    }
    // No connector attached yet: alive, not ready.
    EXPECT_EQ(HealthApi::ready(nullptr).status, 503);
    // With no source there is nothing to lock or ask, so liveness keeps its initial "alive".
    EXPECT_EQ(HealthApi::health(nullptr, core::Instant{}).status, 200);
}

// A standby node is alive: liveness ignores the lease.
TEST(HealthApi, StandbyIsHealthy) {
    FakeHealth source;
    // A fresh `FakeHa` holds no lease, which makes this node a standby.
    source.ha_ = std::make_shared<FakeHa>();
    EXPECT_EQ(HealthApi::health(&source, core::Instant{}).status, 200);
    EXPECT_EQ(source.locks_taken, 1);
    EXPECT_EQ(HealthApi::ready(&source).status, 503);
    // Still the one lock from the liveness call: `ready` returned on the lease alone, before
    // reaching its own lock.
    EXPECT_EQ(source.locks_taken, 1);  // the connector is not consulted
}

TEST(HealthApi, StatusOfABareConnector) {
    FakeHealth source;
    source.running_ = false;
    source.waiting = -2;  // counters mid-update never show below 0
    // `push_status` repeats this object as it is, whereas `push_queue` says disabled because the
    // fake has no backlog.
    source.queue.as_json = nlohmann::json{{"enabled", false}};
    EXPECT_EQ(text(HealthApi::status(source)),
              R"({"adapter_details":[],"adapters":0,"buffer_size":0,"engine":null,"ha":{"enabled":false},)"
              R"("name":"line-7","opcua_server":{"enabled":false},"poller_alive":true,)"
              R"("poller_status":{"alive":true,"last_panic":null,"panics":0,"stalled":[]},)"
              R"("push_queue":{"enabled":false},"push_status":{"enabled":false},"running":false,"sinks":[]})");
}

// Gives most fields a distinct value so that two swapped members would show in the text. It also
// pairs present and absent optionals, such as one adapter with a last read and one without.
TEST(HealthApi, StatusOfAFullConnector) {
    FakeHealth source;
    source.adapters = {{"press-1", "modbus", true, "2026-01-02T03:04:05Z", std::nullopt, 42},
                       {"oven", "opcua", false, std::nullopt, "timed out", 0}};
    source.poller = {false, 3, "oven: boom", {"press-1"}};
    // `fill_pct` is left empty and must come out as null, while `level` is still written as
    // "high".
    source.queue = {
        nlohmann::json{{"quota_bytes", 1024}}, "block", 1024, std::nullopt, true, 7, 2, CapacityLevel::high};
    source.sinks = {{"push", 10, 1, true, std::nullopt, 5, 0}, {"nats", 3, 0, false, "down", std::nullopt, 4}};
    // The depth of 9 is shown, but the infinite age cannot be written in JSON and becomes null.
    source.backlog = PushBacklog{9, std::numeric_limits<double>::infinity()};
    // With the durable queue on, the 9 waiting records must not show in `buffer_size`, which stays
    // 0.
    source.durable = true;
    source.waiting = 9;
    source.ha_ = std::make_shared<FakeHa>();
    // Leader but not serving: the status says role "active" with `serving` false, where the
    // readiness reply would say "promoting".
    source.ha_->fields = {true, false, "node-a", "nats", 15, 5, 1, 2, "node-a", 1000, 2000, std::nullopt};
    source.opcua = nlohmann::json{{"enabled", true}, {"port", 4840}};
    EXPECT_EQ(
        text(HealthApi::status(source)),
        R"({"adapter_details":[{"connected":true,"data_points":42,"id":"press-1","last_error":null,)"
        R"("last_read":"2026-01-02T03:04:05Z","type":"modbus"},{"connected":false,"data_points":0,"id":"oven",)"
        R"("last_error":"timed out","last_read":null,"type":"opcua"}],"adapters":2,"buffer_size":0,"engine":null,)"
        R"("ha":{"backend":"nats","demotions":2,"enabled":true,"last_error":null,"last_renew_ms":2000,"leader":"node-a",)"
        R"("lease_ttl_secs":15,"node_id":"node-a","renew_secs":5,"role":"active","serving":false,"since_ms":1000,)"
        R"("takeovers":1},"name":"line-7","opcua_server":{"enabled":true,"port":4840},"poller_alive":false,)"
        R"("poller_status":{"alive":false,"last_panic":"oven: boom","panics":3,"stalled":["press-1"]},)"
        R"("push_queue":{"blocked_total":7,"blocking":true,"depth":9,"enabled":true,"evicted_total":2,"fill_pct":null,)"
        R"("level":"high","oldest_age_secs":null,"on_full":"block","quota_bytes":1024},)"
        R"("push_status":{"quota_bytes":1024},"running":true,"sinks":[{"backlog":5,"blocked":0,"connected":true,)"
        R"("dropped":1,"last_error":null,"name":"push","nodes":[],"published":10},{"backlog":null,"blocked":4,)"
        R"("connected":false,"dropped":0,"last_error":"down","name":"nats","nodes":[],"published":3}]})");
}

// The sinks the flow's nodes deliver to are listed, configured or not,
// each with the nodes that use it and their counts.
TEST(HealthApi, SinksListWhatTheFlowUses) {
    FakeHealth source;
    // No node names `push`, so its `nodes` list is empty; it still comes first because configured
    // sinks precede the families taken from the flow.
    source.sinks = {{"push", 0, 0, true, std::nullopt, 0, 0}};
    EngineCounters engine;
    // The last two numbers are deliveries and errors. `storage` gets 7 and 2 from one node, `hub`
    // gets 9 + 1 = 10 from two nodes, and `nats`, which is not configured, gets 1 from the node it
    // shares with `hub`.
    engine.sink_nodes = {{"store", {"storage"}, 9, 7, 2}, {"live", {"hub"}, 9, 9, 0},
                         {"both", {"hub", "nats"}, 1, 1, 0}};
    source.engine_ = engine;
    EXPECT_EQ(text(HealthApi::status(source)["sinks"]),
              R"([{"backlog":0,"blocked":0,"connected":true,"dropped":0,"last_error":null,"name":"push","nodes":[],)"
              R"("published":0},{"backlog":null,"blocked":0,"connected":true,"dropped":2,"last_error":null,)"
              R"("name":"storage","nodes":["store"],"published":7},{"backlog":null,"blocked":0,"connected":true,)"
              R"("dropped":0,"last_error":null,"name":"hub","nodes":["live","both"],"published":10},)"
              R"({"backlog":null,"blocked":0,"connected":false,"dropped":0,)"
              R"("last_error":"not configured on this connector","name":"nats","nodes":["both"],"published":1}])");
}

TEST(HealthApi, MemoryBufferShowsWithoutTheDurableQueue) {
    FakeHealth source;
    // The fake is not durable by default, so the count passes through unchanged, and the absent
    // backlog leaves `push_queue` disabled.
    source.waiting = 12;
    const auto body = HealthApi::status(source);
    EXPECT_EQ(body["buffer_size"], 12);
    EXPECT_EQ(text(body["push_queue"]), R"({"enabled":false})");
}

TEST(HealthApi, QueueLevelWords) {
    EXPECT_EQ(queue_level_to_json(CapacityLevel::ok), "ok");
    EXPECT_EQ(queue_level_to_json(CapacityLevel::high), "high");
    EXPECT_EQ(queue_level_to_json(CapacityLevel::full), "full");
}

TEST(EngineSummary, CountersLatencyAndHooks) {
    EngineCounters e;
    e.flow_version = 4;
    e.drops = 1;
    e.total_deadline_ms = 30000;
    e.max_node_steps = 500;
    e.stats.enqueued = 10;
    e.stats.completed = 9;
    e.latency[1] = {3, 10, 6};  // http: 10 µs over 3 runs averages 3
    // Accepted once and not rejected: `last_accept` keeps its number, `last_reject` is null, and
    // the true flag reads "on_receipt".
    HookSummary b{"b", "n-b", "doku", true, 1, 1, 0, 0, 0, 0, 0, 0, 1700000000000, std::nullopt};
    // The opposite case: two calls, both with a bad signature, so the accept time of 0 must turn
    // into null.
    HookSummary a{"a", "n-a", "hmac_sha256", false, 2, 0, 2, 0, 0, 0, 0, 0, 0, "bad signature"};
    // A name that begins with another hook's whole name must sort after it: b, a, ab comes out as
    // a, ab, b.
    HookSummary ab = a;
    ab.name = "ab";
    e.hooks = {b, a, ab};
    const auto s = engine_summary(e);
    EXPECT_EQ(text(s["caps"]), R"({"max_node_steps":500,"total_deadline_ms":30000})");
    EXPECT_EQ(text(s["stats"]["node_latency"]),
              R"({"branch":{"avg_us":0,"count":0,"max_us":0},"filter":{"avg_us":0,"count":0,"max_us":0},)"
              R"("http":{"avg_us":3,"count":3,"max_us":6},"map":{"avg_us":0,"count":0,"max_us":0},)"
              R"("printer":{"avg_us":0,"count":0,"max_us":0},"sink":{"avg_us":0,"count":0,"max_us":0},)"
              R"("transform":{"avg_us":0,"count":0,"max_us":0}})");
    // Seventeen counters plus `node_latency`. The number has to change together with the members
    // of `stats_json`.
    EXPECT_EQ(s["stats"].size(), 18u);
    ASSERT_EQ(s["webhooks"].size(), 3u);
    EXPECT_EQ(s["webhooks"][0]["name"], "a");
    EXPECT_EQ(s["webhooks"][1]["name"], "ab");
    EXPECT_EQ(text(s["webhooks"][0]),
              R"({"accepted":0,"backpressured":0,"bad_body":0,"bad_signature":2,"ip_denied":0,"last_accept":null,)"
              R"("last_reject":"bad signature","name":"a","node_id":"n-a","path":"/api/hooks/a","received":2,)"
              R"("respond":"on_done","scheme":"hmac_sha256","too_large":0,"unrouted":0})");
    EXPECT_EQ(s["webhooks"][2]["last_accept"], 1700000000000);
    EXPECT_EQ(s["webhooks"][2]["last_reject"], nullptr);
    EXPECT_EQ(s["webhooks"][2]["respond"], "on_receipt");
    // No hooks must give an empty array, not null; this rests on the list being created as an
    // array before the loop.
    EXPECT_EQ(text(engine_summary(EngineCounters{})["webhooks"]), "[]");
}

// Through the router: the public routes answer without a token, status
// needs one, and each body is the handler's.
TEST(HealthRoutes, MountedOnTheRouter) {
    using namespace testing;
    auto source = std::make_shared<FakeHealth>();
    // One adapter gives the connector work to do; with none, the readiness request below would
    // answer 503.
    source->adapters.resize(1);
    RouterOptions options = router_options();
    options.state->health = source;
    auto router = build_router(std::move(options));

    auto health = make_request("GET", "/api/health");
    auto h = exchange(*router, health);
    EXPECT_EQ(h.response.status, 200);
    EXPECT_TRUE(h.response.body.starts_with(R"({"status":"ok","timestamp":")")) << h.response.body;
    EXPECT_EQ(header_of(h.response, "content-type"), "application/json");

    auto ready = make_request("GET", "/api/ready");
    EXPECT_EQ(exchange(*router, ready).response.body, R"({"ready":true})");

    // The request carries no token, so it is refused with 401; the same path with the bearer
    // header gets the status body.
    auto anonymous = make_request("GET", "/api/status");
    EXPECT_EQ(exchange(*router, anonymous).response.status, 401);
    auto status = make_request("GET", "/api/status", {bearer()});
    auto s = exchange(*router, status);
    EXPECT_EQ(s.response.status, 200);
    EXPECT_EQ(nlohmann::json::parse(s.response.body)["name"], "line-7");

    auto report = make_request("GET", "/api/health/report", {bearer()});
    EXPECT_EQ(exchange(*router, report).response.body,
              R"({"adapters":1,"backlog":null,"name":"line-7","running":true})");

    // The fake now yields no report, which must reach the client as a 503 with an error body, not
    // as a 200.
    source->has_report_builder = false;
    auto unbuilt = make_request("GET", "/api/health/report", {bearer()});
    const auto u = exchange(*router, unbuilt);
    EXPECT_EQ(u.response.status, 503);
    EXPECT_EQ(u.response.body, R"({"error":"the health report is not available yet","ok":false})");
}

// True while the test's runner executes a piece of work. Being per thread, it does not mark reads
// made at the same time on another thread.
thread_local bool on_blocking_runner = false;

// A source that notes where the push queue's backlog, a SQLite read, is taken.
struct BacklogReadWatch : testing::FakeHealth {
    // Mutable because `push_backlog` is const in the source's interface.
    mutable int on_pool = 0;
    mutable int elsewhere = 0;
    std::optional<PushBacklog> push_backlog() const override {
        // Picks the counter by the flag and adds one to it; the backlog itself is returned
        // unchanged, so the handlers behave as with the plain fake.
        ++(on_blocking_runner ? on_pool : elsewhere);
        return backlog;
    }
};

TEST(HealthRoutes, TheQueueBacklogIsReadOnTheBlockingPool) {
    using namespace testing;
    auto source = std::make_shared<BacklogReadWatch>();
    source->adapters.resize(1);
    source->backlog = PushBacklog{3, 1.5};
    RouterOptions options = router_options();
    options.state->health = source;
    // Stands in for the pool by running the work at once on the calling thread. The flag is raised
    // only around it, so a handler that bypasses the runner is counted in `elsewhere`.
    options.blocking = [](std::function<void()> work) {
        on_blocking_runner = true;
        work();
        on_blocking_runner = false;
    };
    auto router = build_router(std::move(options));
    // Both routes read the backlog, so both have to pass through the runner.
    for (const char* path : {"/api/status", "/api/health/report"}) {
        auto request = make_request("GET", path, {bearer()});
        EXPECT_EQ(exchange(*router, request).response.status, 200) << path;
    }
    // Without this the next check would also pass if the backlog were not read at all. It asks for
    // at least one read, leaving the exact number open.
    EXPECT_GE(source->on_pool, 1);
    EXPECT_EQ(source->elsewhere, 0);
}

}  // namespace
}  // namespace kelm::api::routes
