// The live-data, debugging, status and source tools over a real engine whose
// runner samples the nodes its debug registry watches, and a real connector
// with run-time sources: what each tool answers, the samples a capture or a
// watch keeps (masked by the engine), and that every way out of a call ends
// the debug watch it armed.
#include "api/mcp/live_tools.hpp"

#include <fstream>
#include <future>
#include <thread>

#include <gtest/gtest.h>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>

#include "api/mcp/debug_capture.hpp"
#include "api/mcp/status_tools.hpp"
#include "api/mcp/tool_result_test_support.hpp"
#include "api/routes/config_view.hpp"
#include "api/routes/flow_api.hpp"
#include "api/routes/health.hpp"
#include "api/routes/routes_test_support.hpp"
#include "api/routes/secrets.hpp"
#include "engine/executor/executor.hpp"
#include "engine/executor/executor_test_support.hpp"
#include "engine/executor/invocation_test_support.hpp"
#include "flow/debug/debug_sample.hpp"
#include "secrets/secret_registry.hpp"
#include "sources/runtime/connector.hpp"

namespace kelm::api::mcp {
namespace {

namespace asio = boost::asio;
namespace debug = pipeline::debug;
using nlohmann::json;
using api::testing::service_refusal;
using pipeline::executor::testing::collect;
using pipeline::executor::testing::fail_with;
using pipeline::executor::testing::PipelineBuilder;
using pipeline::executor::testing::slow;
using namespace std::chrono_literals;

// SetUp registers this value as a secret; the tests put it in records and payloads and then search
// the whole reply text for it, so a leak at whatever depth of the JSON fails them.
constexpr std::string_view kSecret = "tok-7f3a-registered";
constexpr std::string_view kNotRunning = "the flow engine is not running on this connector";
constexpr std::string_view kNeedTarget = "give `node_ids` (see get_flow) or `all: true`";

// Hands the tools whatever the public members hold. A fixture that leaves `services` empty, as
// LiveTools does, gets a status without flow warnings; StatusOverDeploys fills it to get them.
class LiveSlots : public EngineSlots {
public:
    std::shared_ptr<pipeline::PipelineExecutor> exec;
    std::shared_ptr<const pipeline::deploy::FlowServices> services;
    std::shared_ptr<pipeline::PipelineExecutor> executor() const override { return exec; }
    std::shared_ptr<const pipeline::deploy::FlowServices> flow_services() const override { return services; }
    std::shared_ptr<pipeline::ReleaseManager> release_manager(
        const std::shared_ptr<pipeline::PipelineExecutor>& engine) const override {
        // The release manager is taken from the engine passed in, not from `exec`, and an empty
        // engine gives an empty pointer instead of a dereference.
        return engine ? engine->flow_state().release_manager() : nullptr;
    }
};

// Tool calls on a thread of their own, as the endpoint runs them: several
// at once, each awaited by the test through its future.
class ToolThread {
public:
    ToolThread() : guard_(asio::make_work_guard(io_)), thread_([this] { io_.run(); }) {}
    // Dropping the guard lets run() return once the calls already started have ended, and join()
    // waits for that. Without the reset, run() would never return and join() would hang.
    ~ToolThread() {
        guard_.reset();
        thread_.join();
    }
    // Takes the arguments as a list of entries, so a test can send the same field twice, which a
    // JSON object cannot hold. The call runs on after this returns, so the context and the text
    // behind `tool` must live until the future is ready.
    std::future<ToolOutcome> start_entries(ToolContext& context, std::string_view tool, ArgEntries arguments,
                                           asio::cancellation_slot slot = {}) {
        // The slot is bound to the completion token, which is how a signal emitted on it reaches
        // the running coroutine. The default slot is connected to no signal, so such a call runs
        // to its own end.
        return asio::co_spawn(io_, dispatch_tool_call(tool, std::move(arguments), context),
                              asio::bind_cancellation_slot(slot, asio::use_future));
    }
    std::future<ToolOutcome> start(ToolContext& context, std::string_view tool, const json& arguments,
                                   asio::cancellation_slot slot = {}) {
        return start_entries(context, tool, entries_of(arguments), slot);
    }
    // Runs work on the thread the calls run on. A cancellation signal has no locking of its own,
    // so it has to be emitted from here and not from the test's thread.
    void post(std::function<void()> work) { asio::post(io_, std::move(work)); }

private:
    // The order of these three matters, as members are initialised in the order they are declared:
    // the guard must hold the context before the thread enters run(). A run() that found no work
    // would return at once, and calls started later would never be carried out.
    asio::io_context io_;
    asio::executor_work_guard<asio::io_context::executor_type> guard_;
    std::thread thread_;
};

// Polls a condition the engine's threads make true; a test waits for the
// event it checks, never for a fixed time.
template <class Condition>
bool eventually(Condition condition) {
    // The limit only bounds a test that is failing: a condition that comes true ends the loop at
    // once, and after 20 s the false result makes the caller's assertion fail instead of hanging
    // the run.
    const auto give_up = std::chrono::steady_clock::now() + 20s;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > give_up) return false;
        std::this_thread::yield();
    }
    return true;
}

class LiveTools : public ::testing::Test {
protected:
    void SetUp() override {
        pipeline::executor::RunServices services = pipeline::executor::testing::with_stats();
        // The lambda holds its own reference to the registry, and the engine below gets the same
        // one as its `debug` part. The samples the runner takes therefore arrive where the tools
        // subscribe, and `watch_->watchers()` shows what a tool armed.
        services.debug_for = [watch = watch_](std::string_view source, std::string_view machine_id) {
            return debug::invocation_sampler(watch, source, machine_id);
        };
        engine_ = pipeline::PipelineExecutor::create(
            pipeline::ExecutorParts{.runtime = runtime_.executor(),
                                    .runner = pipeline::executor::make_invocation_runner(std::move(services)),
                                    .debug = watch_});
        // Four one-node pipelines, one for each outcome the tests need: `keep` stores the record
        // in `seen_`, `check` fails with a fixed message, `nap` takes 2 s and `take` stores what
        // an inject source fired.
        PipelineBuilder keeps, fails, naps, injected;
        keeps.node("keep", collect(seen_));
        fails.node("check", fail_with("amount must be positive"));
        naps.node("nap", slow(2s));
        injected.node("take", collect(injected_));
        // The exact key stands beside its wildcard: id `orders` of source `erp` runs `keep`, while
        // another id such as `invoices` falls to `erp:*` and fails in `check`. Tests choose
        // success or failure by the id alone.
        install({{"erp:orders", keeps}, {"erp:*", fails}, {"slow:*", naps}, {"inject:*", injected}});
        // The published document is separate from the pipelines installed above. It names just
        // `keep` and `check`, so those two have counters and are known to the tools, while `nap`
        // and `take` run without being part of it.
        publish_live(R"({"nodes":[{"id":"keep","type":"filter","when":"x"},{"id":"check","type":"filter","when":"x"}],
                        "edges":[{"id":"e1","from":"keep","to":"check"}]})");

        connector::ConnectorInputs in;
        in.connector.name = "edge";
        in.data_dir = dir_.path();
        in.hub = std::make_shared<connector::DataHub>(64);
        auto created = connector::Connector::create(std::move(in));
        ASSERT_TRUE(created) << created.error().chain();
        connector_ = std::shared_ptr<connector::Connector>(std::move(*created));
        // The connector gets the engine the tools see, so a payload fired by an inject source runs
        // through the pipelines installed above and is sampled by the same registry.
        connector_->set_executor(engine_);

        slots_->exec = engine_;
        state_->engine = slots_;
        state_->connector = connector_;
        // The value is registered outside the fixture's own objects, so TearDown has to take it
        // out again or it would stay registered for later tests in the process.
        secrets::register_secret_value(kSecret);
    }
    void TearDown() override {
        secrets::unregister_secret_value(kSecret);
        // The order is from the callers down. Ending the tool thread first lets running calls
        // finish while the pool, the connector and the engine are still there; then the pool's
        // work ends, the connector shuts down, and the engine is drained last, when neither tools
        // nor sources send it records.
        tools_.reset();
        blocking_.join();
        connector_->shutdown();
        EXPECT_TRUE(pipeline::executor::testing::close_and_drain(*engine_));
    }

    // Installs one pipeline per pair. The key is set on the builder before build() as well as used
    // for the map, so the built pipeline and its map entry agree on it.
    void install(std::vector<std::pair<std::string, PipelineBuilder>> routes) {
        pipeline::executor::PipelineMap map;
        for (auto& [key, builder] : routes) {
            builder.key(key);
            map.emplace(key, builder.build());
        }
        engine_->install_pipelines(std::move(map));
    }

    // The live record the tools read: this document, version 7, and fresh
    // counters for each of its nodes.
    void publish_live(std::string_view doc) {
        auto live = std::make_shared<pipeline::executor::LiveFlow>();
        live->version = 7;
        auto flow = pipeline::model::FlowDoc::from_json_text(doc);
        ASSERT_TRUE(flow) << flow.error().message;
        auto counters = std::make_shared<pipeline::executor::NodeCounterMap>();
        // The counters are made from `flow->nodes` before the document is moved into the live
        // record; after that move the node list could no longer be read here.
        for (const auto& node : flow->nodes)
            counters->emplace(node.id, std::make_shared<pipeline::executor::NodeCounters>());
        live->flow = std::make_shared<const pipeline::model::FlowDoc>(std::move(*flow));
        live->node_counters = counters;
        // Set by hand and not derived from the document or the installed routes: `slow:*` is
        // listed with `check` although its pipeline runs `nap`. The node statistics test expects
        // exactly these two pairs.
        live->route_summary = {{"erp:*", "keep"}, {"slow:*", "check"}};
        // The test keeps the same map the live record points to, so a value written through
        // `counters_` is what the statistics tool reads.
        counters_ = counters;
        engine_->flow_state().publish(std::move(live));
    }

    // Makes a fresh context for one call and keeps it until the fixture ends, because a started
    // call refers to it. The contexts are held by pointer, so a growing vector does not move one
    // that a running call uses. With `with_engine` false the call sees a blank state: no engine
    // slots, no connector and no health.
    ToolContext& context(bool with_engine = true) {
        auto state = state_;
        if (!with_engine) state = std::make_shared<ApiStateData>();
        contexts_.push_back(std::make_unique<ToolContext>());
        ToolContext& c = *contexts_.back();
        c.principal.name = "ada";
        // `read_only_` is copied here, so a test must set it before it makes the call. The state
        // is shared by pointer, so later changes to it, such as a new `config_path`, reach the
        // tools as well.
        c.shared = std::make_shared<const ToolShared>(ToolShared{state, blocking_.get_executor(), nullptr, read_only_});
        c.audit_note = std::make_shared<AuditCtx>();
        return c;
    }
    // Starts the call on the tool thread and blocks until its outcome is there. A test that has to
    // act during a call uses `tools_->start` and keeps the future instead.
    ToolOutcome call(std::string_view tool, const json& arguments = json::object(), bool with_engine = true) {
        return tools_->start(context(with_engine), tool, arguments).get();
    }
    // Sends a record under source `erp`, so id `orders` gives the key `erp:orders`. `extra` is
    // merged last and would replace a field of the same name.
    ToolOutcome ingest(std::string id, json record, json extra = json::object()) {
        json arguments{{"source", "erp"}, {"id", std::move(id)}, {"record", std::move(record)}};
        arguments.update(extra);
        return call("send_ingest", arguments);
    }

    pipeline::executor::testing::Runtime runtime_{2};
    // The registry shared by the runner, the engine and the tests. A `watchers()` count of 0 after
    // a call is how the tests see that the call took its watch down.
    std::shared_ptr<debug::DebugWatch> watch_ = std::make_shared<debug::DebugWatch>();
    std::shared_ptr<pipeline::PipelineExecutor> engine_;
    std::shared_ptr<pipeline::executor::NodeCounterMap> counters_;
    std::shared_ptr<std::vector<json>> seen_ = std::make_shared<std::vector<json>>();
    std::shared_ptr<std::vector<json>> injected_ = std::make_shared<std::vector<json>>();
    secrets::testing::TempDir dir_;
    std::shared_ptr<connector::Connector> connector_;
    std::shared_ptr<LiveSlots> slots_ = std::make_shared<LiveSlots>();
    ApiState state_ = std::make_shared<ApiStateData>();
    bool read_only_ = false;
    // The pool whose executor the contexts carry, apart from the single thread the calls
    // themselves run on.
    asio::thread_pool blocking_{2};
    std::vector<std::unique_ptr<ToolContext>> contexts_;
    // Held by pointer so that TearDown can end the thread before the things its calls use.
    std::unique_ptr<ToolThread> tools_ = std::make_unique<ToolThread>();
};

TEST_F(LiveTools, ACaptureKeepsTheRecordsMaskedSamplesAndEndsItsWatch) {
    ToolOutcome out = ingest("orders", {{"qty", 3}, {"token", kSecret}}, {{"capture_debug", true}});
    ASSERT_FALSE(out.is_error) << out.value.dump();
    EXPECT_EQ(out.value.at("http_status"), 200);
    EXPECT_EQ(out.value.at("result"), "done");
    EXPECT_EQ(out.value.at("ok"), true);
    const json& capture = out.value.at("debug");
    ASSERT_GE(capture.at("count").get<int>(), 1) << capture.dump();
    // `count` must equal the number of events sent, so a client can rely on either.
    EXPECT_EQ(capture.at("count"), capture.at("events").size());
    EXPECT_EQ(capture.at("dropped"), 0);
    for (const json& event : capture.at("events")) {
        EXPECT_EQ(event.at("key"), "erp:orders");
        EXPECT_EQ(event.at("node_id"), "keep");
    }
    // Two checks that belong together: the secret must be gone, and the field name `qty` must
    // still be there. The first alone would also pass if the samples had lost their data
    // altogether.
    EXPECT_EQ(capture.dump().find(kSecret), std::string::npos) << capture.dump();
    EXPECT_NE(capture.dump().find("qty"), std::string::npos);
    EXPECT_EQ(watch_->watchers(), 0u);

    // A failed record is an error that still shows its samples.
    out = ingest("invoices", {{"qty", -1}}, {{"capture_debug", true}});
    // The same call with an id that routes to `check`. The reply is an error with status 422, yet
    // it still carries `debug`, where the sample of phase `error` names the failing node.
    ASSERT_TRUE(out.is_error);
    EXPECT_EQ(out.value.at("http_status"), 422);
    EXPECT_EQ(out.value.at("result"), "failed");
    EXPECT_EQ(out.value.at("error"), "check: amount must be positive");
    bool saw_error = false;
    for (const json& event : out.value.at("debug").at("events"))
        saw_error = saw_error || (event.at("phase") == "error" && event.at("node_id") == "check");
    EXPECT_TRUE(saw_error) << out.value.dump();
    EXPECT_EQ(watch_->watchers(), 0u);

    // Without capture_debug no samples are taken and none come back.
    out = ingest("orders", {{"qty", 4}});
    ASSERT_FALSE(out.is_error) << out.value.dump();
    EXPECT_FALSE(out.value.contains("debug"));
    EXPECT_EQ(out.value.at("http_status"), 200);
}

// The nap lasts 2 s and the call waits 500 ms, so the answer comes about 1.5 s before the record
// is done. It is status 202 with `ok` false but not a tool error: a client must read `result` to
// tell pending from failed.
TEST_F(LiveTools, AnIngestThatWaitsLongerThanItsWaitIsPendingAndASuccess) {
    json arguments{{"source", "slow"}, {"id", "m1"}, {"record", {{"qty", 1}}}, {"wait_ms", 500}};
    const ToolOutcome out = call("send_ingest", arguments);
    EXPECT_FALSE(out.is_error) << out.value.dump();
    EXPECT_EQ(out.value.at("http_status"), 202);
    EXPECT_EQ(out.value.at("result"), "pending");
    EXPECT_EQ(out.value.at("ok"), false);
}

TEST_F(LiveTools, IngestRefusalsComeWithoutSamplesAndLeaveNoWatch) {
    const std::string bad_name = "source and id must be 1–64 characters of letters, digits, '-', '_' or '.'";
    struct Case {
        json arguments;
        json expected;
    };
    // One refusal for each check: a source name with a space in it, a record that is an array, and
    // a key that no installed route matches.
    const std::vector<Case> cases = {
        {{{"source", "e rp"}, {"id", "m1"}, {"record", json::object()}}, service_refusal(400, bad_name)},
        {{{"source", "erp"}, {"id", "m1"}, {"record", json::array({1})}},
         service_refusal(400, "body must be a JSON object")},
        {{{"source", "scanner"}, {"id", "s7"}, {"record", json::object()}},
         service_refusal(404,
                         "no flow source matches 'scanner:s7' (add a source with match 'scanner:s7' or 'scanner:*')")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.arguments.dump());
        // Both settings must give the identical reply. Since the whole value is compared, this
        // also proves that a refused call has no `debug` field, and the watcher count shows that
        // asking for a capture left nothing armed.
        for (const bool capture : {false, true}) {
            json arguments = c.arguments;
            arguments["capture_debug"] = capture;
            const ToolOutcome out = call("send_ingest", arguments);
            EXPECT_TRUE(out.is_error);
            EXPECT_EQ(out.value, c.expected);
            EXPECT_EQ(watch_->watchers(), 0u);
        }
    }
    // A capture needs the engine; without a capture the ingest API answers.
    json arguments{{"source", "erp"}, {"id", "orders"}, {"record", json::object()}, {"capture_debug", true}};
    // The two calls differ only in `capture_debug` but are refused in different places: the
    // capture is turned down by the tool with its own message, the plain ingest by the service
    // with a 503.
    EXPECT_EQ(call("send_ingest", arguments, false).value, json({{"ok", false}, {"error", kNotRunning}}));
    arguments.erase("capture_debug");
    EXPECT_EQ(call("send_ingest", arguments, false).value,
              service_refusal(503, "pipeline executor not installed (transform feature off?)"));
}

TEST_F(LiveTools, InjectFiresTheSourceAndARefusalLeavesNoWatch) {
    // The payload holds the secret several levels down, under `metadata.raw.token`, so the check
    // on the capture below covers nested values and not just top-level fields.
    ToolOutcome out = call("add_source", {{"source",
                                           {{"kind", "inject"},
                                            {"id", "test"},
                                            {"payload",
                                             {{"machine", {{"id", "press1"}}},
                                              {"source", "inject"},
                                              {"status", {{"state", "running"}}},
                                              {"timestamp", "2026-01-01T10:00:00Z"},
                                              {"metadata", {{"raw", {{"token", kSecret}}}}}}},
                                            {"interval_ms", 0}}}});
    ASSERT_FALSE(out.is_error) << out.value.dump();

    out = call("inject_source", {{"key", "inject:test"}, {"capture_debug", true}});
    ASSERT_FALSE(out.is_error) << out.value.dump();
    EXPECT_EQ(out.value.at("key"), "inject:test");
    EXPECT_EQ(out.value.at("ok"), true);
    const json& capture = out.value.at("debug");
    ASSERT_GE(capture.at("count").get<int>(), 1) << out.value.dump();
    EXPECT_EQ(capture.at("events").at(0).at("node_id"), "take");
    EXPECT_EQ(capture.dump().find(kSecret), std::string::npos) << capture.dump();
    EXPECT_EQ(watch_->watchers(), 0u);
    // Exactly one record arrived, so adding the source had not fired it by then, and one call of
    // the tool fired it once.
    EXPECT_EQ(injected_->size(), 1u);

    for (const bool capture_debug : {false, true}) {
        // The key is well formed but belongs to no source. The refusal is the same with and
        // without a capture, and names the key it was given.
        out = call("inject_source", {{"key", "inject:nope"}, {"capture_debug", capture_debug}});
        EXPECT_TRUE(out.is_error);
        EXPECT_EQ(out.value,
                  json({{"ok", false}, {"key", "inject:nope"}, {"error", "'inject:nope' is not an inject source"}}));
        EXPECT_EQ(watch_->watchers(), 0u);
    }
    // The key is valid in the fixture, but this call has no engine. The missing engine is reported
    // first, in a reply without a `key` field.
    EXPECT_EQ(call("inject_source", {{"key", "inject:test"}, {"capture_debug", true}}, false).value,
              json({{"ok", false}, {"error", kNotRunning}}));
}

// Tests the drain by itself, on a registry of its own that buffers four samples, so the engine's
// threads cannot add samples and the counts are exact.
TEST_F(LiveTools, ADrainKeepsTheRouteKeysSamplesUpToItsMaximumAndCountsWhatWasLost) {
    auto registry = std::make_shared<debug::DebugWatch>(4);
    const auto sample = [&](std::string key, std::string node) {
        registry->send(std::make_shared<const debug::DebugEvent>(
            debug::DebugEvent{std::move(node), std::move(key), std::nullopt, json{{"n", 1}}, "in", 1}));
    };
    struct Case {
        std::optional<std::string> key;
        std::size_t max;
        std::vector<std::pair<std::string, std::string>> sent;
        std::vector<std::string> kept_nodes;
        std::uint64_t dropped;
    };
    // The first case shows that the key is compared whole: `erp:10` is not kept for `erp:1`. The
    // third shows that a sample left out because the maximum of 2 was reached does not count as
    // dropped; `dropped` tells only what the buffer lost.
    const std::vector<Case> cases = {
        {"erp:1", 100, {{"erp:1", "a"}, {"erp:10", "b"}, {"erp:1", "c"}}, {"a", "c"}, 0},
        {std::nullopt, 100, {{"erp:1", "a"}, {"mes:2", "b"}}, {"a", "b"}, 0},
        {std::nullopt, 2, {{"erp:1", "a"}, {"erp:1", "b"}, {"erp:1", "c"}}, {"a", "b"}, 0},
        // Six sent into a buffer of four: the first two are lost.
        {std::nullopt,
         100,
         {{"k", "1"}, {"k", "2"}, {"k", "3"}, {"k", "4"}, {"k", "5"}, {"k", "6"}},
         {"3", "4", "5", "6"},
         2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.kept_nodes.front());
        debug::DebugSubscriber subscriber(registry);
        // The subscriber must be watching before the samples are sent, since the drain collects
        // what its buffer already holds.
        subscriber.watch(debug::WatchSelection::all());
        for (const auto& [key, node] : c.sent) sample(key, node);
        asio::io_context io;
        // The subscriber is moved into the drain, which then owns the watch. That is why the
        // registry has no watcher left once the drain is done, although the test never ends the
        // watch itself.
        auto done = asio::co_spawn(io, drain_debug_samples(std::move(subscriber), c.key, c.max), asio::use_future);
        // run() returns when the drain has nothing more to do, so the result is ready and get()
        // below does not block.
        io.run();
        const json capture = done.get();
        std::vector<std::string> kept;
        for (const json& event : capture.at("events")) kept.push_back(event.at("node_id"));
        EXPECT_EQ(kept, c.kept_nodes);
        EXPECT_EQ(capture.at("count"), c.kept_nodes.size());
        EXPECT_EQ(capture.at("dropped"), c.dropped);
        EXPECT_EQ(registry->watchers(), 0u);
    }
}

TEST_F(LiveTools, WatchDebugRefusesWithoutATargetOrAnEngine) {
    // Four ways to name no target: nothing given, an empty list, `all` false, and both fields
    // null. None of them may be read as a wish to watch everything.
    for (const json& arguments : {json::object(), json{{"all", false}, {"node_ids", json::array()}},
                                  json{{"all", false}}, json{{"all", nullptr}, {"node_ids", nullptr}}}) {
        SCOPED_TRACE(arguments.dump());
        const ToolOutcome out = call("watch_debug", arguments);
        EXPECT_TRUE(out.is_error);
        EXPECT_EQ(out.value, json({{"ok", false}, {"error", kNeedTarget}}));
    }
    // `all` is a valid target, so this call passes that check and is refused for the missing
    // engine instead.
    EXPECT_EQ(call("watch_debug", {{"all", true}}, false).value, json({{"ok", false}, {"error", kNotRunning}}));
    EXPECT_EQ(watch_->watchers(), 0u);
}

TEST_F(LiveTools, WatchDebugKeepsOnlyItsTargetsMaskedSamples) {
    // Another client watches `keep`, so its samples are in the stream too.
    debug::DebugSubscriber other(watch_);
    other.watch(debug::WatchSelection::of({"keep"}));
    // `check` is given twice but must be watched once, and `ghost` is not in the flow, which is
    // reported in `unknown_nodes` and does not refuse the call. A `max_events` of 0 is raised to
    // 1, so the call ends at its first matching sample.
    auto watching =
        tools_->start(context(), "watch_debug", {{"node_ids", {"check", "ghost", "check"}}, {"max_events", 0}});
    // The records may be sent only once the watch is armed. A record that ran earlier would leave
    // no sample for it, and the call would sit out its window. The count of 1 also shows that the
    // doubled id was registered once.
    ASSERT_TRUE(eventually([&] { return watch_->node_watches("check") == 1; }));
    // This record passes through `keep`, which the other client watches. Its sample must not use
    // up the single event the tool is waiting for.
    ASSERT_FALSE(ingest("orders", {{"qty", 1}}).is_error);
    EXPECT_TRUE(ingest("invoices", {{"qty", -1}, {"token", kSecret}}).is_error);
    const ToolOutcome out = watching.get();
    ASSERT_FALSE(out.is_error) << out.value.dump();
    EXPECT_EQ(out.value.at("count"), 1);
    EXPECT_EQ(out.value.at("stopped_at_max"), true);
    // No `seconds` was given, so this is the default window. It tells the window that applied and
    // not the time spent, as the call ended early at its maximum.
    EXPECT_EQ(out.value.at("window_s"), 10);
    EXPECT_EQ(out.value.at("unknown_nodes"), json({"ghost"}));
    const json& event = out.value.at("events").at(0);
    EXPECT_EQ(event.at("node_id"), "check");
    EXPECT_EQ(event.at("key"), "erp:invoices");
    EXPECT_EQ(event.dump().find(kSecret), std::string::npos) << event.dump();
    EXPECT_NE(event.dump().find("qty"), std::string::npos) << event.dump();
    // Only the other client's watch is left.
    EXPECT_EQ(watch_->watchers(), 1u);
    EXPECT_EQ(watch_->node_watches("check"), 0u);
}

TEST_F(LiveTools, WatchDebugClampsItsWindowAndItsMaximum) {
    struct Case {
        json arguments;
        std::uint64_t window_s;
        std::size_t count;
        json unknown_nodes;
    };
    // First case: 100 seconds become 30, and with `all` set the node ids are not looked at, so
    // `ghost` is not reported as unknown. Second case: a maximum of 1000 becomes 200, and the
    // missing `seconds` gives 10.
    const std::vector<Case> cases = {
        {{{"all", true}, {"seconds", 100}, {"max_events", 1}, {"node_ids", {"ghost"}}}, 30, 1, json::array()},
        {{{"all", true}, {"max_events", 1000}}, 10, 200, json::array()},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.arguments.dump());
        auto watching = tools_->start(context(), "watch_debug", c.arguments);
        ASSERT_TRUE(eventually([&] { return watch_->watchers() == 1; }));
        // Keeps sending records until the watch has reached its maximum, so the test needs no
        // knowledge of how many samples one record makes. The zero wait only asks whether the call
        // has ended.
        for (int n = 0; watching.wait_for(0s) != std::future_status::ready; ++n)
            ASSERT_FALSE(ingest("orders", {{"n", n}}).is_error);
        const ToolOutcome out = watching.get();
        ASSERT_FALSE(out.is_error) << out.value.dump();
        EXPECT_EQ(out.value.at("window_s"), c.window_s);
        EXPECT_EQ(out.value.at("count"), c.count);
        EXPECT_EQ(out.value.at("events").size(), c.count);
        EXPECT_EQ(out.value.at("stopped_at_max"), true);
        EXPECT_EQ(out.value.at("unknown_nodes"), c.unknown_nodes);
        EXPECT_EQ(watch_->watchers(), 0u);
    }
}

// A tool's watch holds what a socket's may, 4096 ids at most and 64 KiB of
// them (each is kept by the engine's watch registry under the lock every
// record looks at); a call past that is refused, not cut unseen.
TEST_F(LiveTools, AWatchTakesAsManyNodeIdsAsASocketsMay) {
    // Each limit is tested on its own, at its edge and one id past it. 4096 ids of 8 bytes are
    // 32768 bytes, far below the byte limit, so there the number decides. 65 ids of 1000 bytes are
    // 65000 and fit in 65536, while 66 make 66000 and do not.
    const struct {
        std::size_t ids;
        std::size_t id_bytes;
        bool refused;
    } cases[] = {
        {4096, 8, false},
        {4097, 8, true},
        {65, 1000, false},
        {66, 1000, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.ids);
        json ids = json::array();
        for (std::size_t i = 0; i < c.ids; ++i) {
            // `n` and seven digits make 8 bytes, and longer ids are filled up with `x`. The number
            // stays in front, so the ids are all different and merging doubles cannot bring a list
            // back under the limit.
            std::string id = fmt::format("n{:07}", i);
            id.resize(c.id_bytes, 'x');
            ids.push_back(std::move(id));
        }
        // Zero seconds is raised to the shortest window, so an accepted call returns soon. None of
        // these ids is in the flow, which is why an accepted call lists all of them as unknown.
        const ToolOutcome out = call("watch_debug", {{"node_ids", ids}, {"seconds", 0}});
        ASSERT_EQ(out.is_error, c.refused) << out.value.dump().substr(0, 200);
        if (c.refused)
            EXPECT_EQ(out.value.at("error"), "watch at most 4096 node ids, 65536 bytes of them in all");
        else
            EXPECT_EQ(out.value.at("unknown_nodes").size(), c.ids);
    }
}

TEST_F(LiveTools, AQuietWatchListensItsWholeWindow) {
    // No record is sent, so the window has to run out. Zero seconds becomes 1, and hearing nothing
    // is a normal result with an empty list, not an error.
    const ToolOutcome out = call("watch_debug", {{"node_ids", {"check"}}, {"seconds", 0}});
    ASSERT_FALSE(out.is_error) << out.value.dump();
    EXPECT_EQ(out.value, json({{"count", 0},
                               {"events", json::array()},
                               {"dropped", 0},
                               {"stopped_at_max", false},
                               {"window_s", 1},
                               {"unknown_nodes", json::array()}}));
    EXPECT_EQ(watch_->watchers(), 0u);
}

TEST_F(LiveTools, AClientThatAbortsAWatchEndsTheSampling) {
    asio::cancellation_signal abort;
    // The 30 s window is the longest allowed, and no record is sent, so an early end can only come
    // from the abort.
    auto watching = tools_->start(context(), "watch_debug", {{"all", true}, {"seconds", 30}}, abort.slot());
    ASSERT_TRUE(eventually([&] { return watch_->watchers() == 1; }));
    // The signal belongs to the calls' thread, as the endpoint's does.
    tools_->post([&] { abort.emit(asio::cancellation_type::terminal); });
    // The cancelled wait ends the call with an exception, which the future rethrows. get() also
    // waits for the call to be over, so the watch must be gone by the next line, and the test's
    // `abort` is still alive when the posted work uses it.
    EXPECT_THROW(watching.get(), boost::system::system_error);
    EXPECT_EQ(watch_->watchers(), 0u);
    EXPECT_EQ(watch_->watch_all(), 0u);
}

TEST_F(LiveTools, NodeStatsReadTheLiveCountersByFilter) {
    // The counters are written straight into the live record instead of sending records, so the
    // expected numbers are exact. 40 µs over 4 records give the `avg_us` of 10, and note_failure
    // supplies both the `err` of 1 and the `last_error` text.
    auto& keep = *counters_->at("keep");
    keep.in = 4;
    keep.out = 3;
    keep.dup = 1;
    keep.total_us = 40;
    keep.last_ts = 1'767'261'600'000;
    keep.note_failure("bad row");
    const json keep_json{{"in", 4},
                         {"out", 3},
                         {"err", 1},
                         {"dup", 1},
                         {"avg_us", 10},
                         {"last_ts", 1'767'261'600'000},
                         {"last_error", "bad row"}};
    // A node that saw nothing yet: no `dup`, no time, no error.
    const json fresh{{"in", 0}, {"out", 0}, {"err", 0}, {"avg_us", 0}, {"last_ts", nullptr}, {"last_error", nullptr}};
    struct Case {
        json arguments;
        json nodes;
        json unknown;
    };
    // A missing `node_ids` means every node of the flow, while an empty list means none. An id
    // given twice gives one entry, and one without counters goes to `unknown` without making the
    // call an error.
    const std::vector<Case> cases = {
        {json::object(), {{"check", fresh}, {"keep", keep_json}}, json::array()},
        {{{"node_ids", {"keep", "keep", "x"}}}, {{"keep", keep_json}}, json({"x"})},
        {{{"node_ids", json::array()}}, json::object(), json::array()},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.arguments.dump());
        const ToolOutcome out = call("get_node_stats", c.arguments);
        ASSERT_FALSE(out.is_error) << out.value.dump();
        // The whole reply is compared, so a new or missing field fails the test. The version and
        // the sources are the ones publish_live set.
        EXPECT_EQ(out.value,
                  json({{"flow_version", 7},
                        {"nodes", c.nodes},
                        {"unknown", c.unknown},
                        {"unrouted", 0},
                        {"sources",
                         {{{"match", "erp:*"}, {"node_id", "keep"}}, {{"match", "slow:*"}, {"node_id", "check"}}}}}));
    }
    EXPECT_EQ(call("get_node_stats", json::object(), false).value, json({{"ok", false}, {"error", kNotRunning}}));
}

TEST_F(LiveTools, DirectCallsAnswerWhatTheirServiceAnswers) {
    struct Case {
        const char* tool;
        json arguments;
        bool with_engine;
        json expected;
    };
    // These cases must run before the first ingest, as the 404 of `last_record` depends on an
    // engine that has seen no record. The two `poll_source` rows show that a missing engine is
    // reported ahead of an unknown node.
    const std::vector<Case> cases = {
        {"last_record", {{"match", "erp:*"}}, true, service_refusal(404, "no record seen yet for 'erp:*'")},
        {"poll_source", {{"node", "nope"}}, true, service_refusal(404, "'nope' is not a deployed sftp/imap source")},
        {"poll_source", {{"node", "nope"}}, false, service_refusal(503, "pipeline executor not installed")},
        {"last_record",
         json::object(),
         true,
         {{"ok", false},
          {"error", "invalid arguments for `last_record`: missing field `match`. See the tool's input schema."}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.tool) + " " + c.arguments.dump());
        const ToolOutcome out = call(c.tool, c.arguments, c.with_engine);
        EXPECT_TRUE(out.is_error);
        EXPECT_EQ(out.value, c.expected);
    }
    // Sent and answered first, so the record is known when `last_record` asks for it. The tool
    // returns the data with the secret masked.
    ASSERT_FALSE(ingest("orders", {{"qty", 5}, {"token", kSecret}}).is_error);
    const ToolOutcome out = call("last_record", {{"match", "erp:orders"}});
    ASSERT_FALSE(out.is_error) << out.value.dump();
    EXPECT_EQ(out.value.at("key"), "erp:orders");
    EXPECT_EQ(out.value.at("record").at("qty"), 5);
    EXPECT_EQ(out.value.dump().find(kSecret), std::string::npos);
}

TEST_F(LiveTools, StatusAddsTheMcpSettingAndTheLiveFlowOnlyWhileTheEngineRuns) {
    auto health = std::make_shared<api::testing::FakeHealth>();
    state_->health = health;
    read_only_ = true;
    ToolOutcome out = call("get_status");
    ASSERT_FALSE(out.is_error) << out.value.dump();
    // The expected reply starts from what the health service itself answers, and the tool's own
    // fields are added on top. The 2 nodes and 1 edge are those of the document published in
    // SetUp.
    json expected = routes::HealthApi::status(*health);
    expected["mcp"] = {{"read_only", true}};
    expected["unrouted"] = 0;
    // Without flow services there are no warnings to look for.
    expected["flow"] = {{"version", 7}, {"seeded", false}, {"nodes", 2}, {"edges", 1}, {"warnings", json::array()}};
    EXPECT_EQ(out.value, expected);

    read_only_ = false;
    // With a blank state only the `mcp` part is left: fields that cannot be filled are left out
    // and do not make the call fail. The unknown argument is ignored.
    out = call("get_status", {{"anything", 1}}, false);
    ASSERT_FALSE(out.is_error) << out.value.dump();
    EXPECT_EQ(out.value, json({{"mcp", {{"read_only", false}}}}));
}

TEST_F(LiveTools, SourcesAreListedAddedAndRemovedThroughTheService) {
    ToolOutcome out = call("list_sources");
    ASSERT_FALSE(out.is_error);
    EXPECT_EQ(out.value, json({{"sources", json::array()}}));

    const json source{{"kind", "inject"}, {"id", "test"}, {"payload", {{"rpm", 3000}}}, {"interval_ms", 0}};
    out = call("add_source", {{"source", source}});
    ASSERT_FALSE(out.is_error) << out.value.dump();
    EXPECT_EQ(out.value.at("ok"), true);
    EXPECT_EQ(out.value.at("key"), "inject:test");
    // Adding the same source again is refused and does not replace the first one; the list below
    // still holds one entry.
    out = call("add_source", {{"source", source}});
    EXPECT_TRUE(out.is_error);
    EXPECT_EQ(out.value.at("ok"), false);
    EXPECT_EQ(out.value.at("key"), "inject:test");
    EXPECT_TRUE(out.value.at("error").is_string() && !out.value.at("error").empty()) << out.value.dump();

    out = call("list_sources");
    ASSERT_EQ(out.value.at("sources").size(), 1u) << out.value.dump();
    EXPECT_EQ(out.value.at("sources").at(0).at("key"), "inject:test");
    // The list comes without an `ok` field, unlike the replies of the tools that add and remove.
    EXPECT_FALSE(out.value.contains("ok"));

    const std::string gone =
        "no runtime source 'inject:test' (list_sources shows keys; config-file sources cannot be removed here)";
    out = call("remove_source", {{"key", "inject:test"}});
    EXPECT_FALSE(out.is_error) << out.value.dump();
    EXPECT_EQ(out.value, json({{"ok", true}, {"key", "inject:test"}}));
    out = call("remove_source", {{"key", "inject:test"}});
    EXPECT_TRUE(out.is_error);
    EXPECT_EQ(out.value, json({{"ok", false}, {"key", "inject:test"}, {"error", gone}}));
    // The key goes to the service as it was given.
    out = call("remove_source", {{"key", " Inject:Test"}});
    EXPECT_EQ(out.value.at("key"), " Inject:Test");
}

TEST_F(LiveTools, AddSourceReadsItsSourceAndTheServiceScreensIt) {
    // The cases tell two kinds of error apart. A `source` that is there but cannot be read gets
    // this help text at the end; a problem with the argument list itself, a missing or doubled
    // field, gets the prefix and suffix below.
    const std::string explain =
        ". It needs `kind` (http|inject|modbus|ethernetip|mqtt|clickhouse|postgres), `id` and the kind's fields; "
        "get_help {kind:\"source\"}.";
    const std::string prefix = "invalid arguments for `add_source`: ";
    const std::string suffix = ". See the tool's input schema.";
    struct Case {
        // Entries and not a JSON object, because the last case gives `source` twice and an object
        // would keep just one of them.
        ArgEntries arguments;
        std::string error;
    };
    const std::vector<Case> cases = {
        {{{"source", json{{"kind", "opcua"}}}},
         "invalid source: unknown variant `opcua`, expected one of `http`, `inject`, `modbus`, `ethernetip`, `mqtt`, "
         "`clickhouse`, `postgres`" +
             explain},
        {{{"source", json("inject:test")}},
         "invalid source: invalid type: string \"inject:test\", expected internally tagged enum RuntimeSource" +
             explain},
        {{{"source", json{{"kind", "inject"}}}}, "invalid source: missing field `id`" + explain},
        {{}, prefix + "missing field `source`" + suffix},
        {{{"source", json{{"kind", "inject"}, {"id", "a"}}}, {"source", json{{"kind", "inject"}, {"id", "b"}}}},
         prefix + "duplicate field `source`" + suffix},
    };
    for (const Case& c : cases) {
        const ToolOutcome result = tools_->start_entries(context(), "add_source", c.arguments).get();
        EXPECT_TRUE(result.is_error);
        EXPECT_EQ(result.value, json({{"ok", false}, {"error", c.error}}));
    }
    // None of the refused calls above may have left a source behind.
    EXPECT_EQ(call("list_sources").value.at("sources"), json::array());
    // The outbound address guard of the service refuses a link-local
    // metadata address; nothing is added.
    const ToolOutcome out =
        call("add_source",
             {{"source", {{"kind", "http"}, {"id", "meta"}, {"url", "http://169.254.169.254/latest/meta-data"}}}});
    EXPECT_TRUE(out.is_error);
    EXPECT_EQ(out.value.at("ok"), false);
    EXPECT_EQ(out.value.at("key"), "http:meta");
    EXPECT_NE(out.value.at("error").get<std::string>().find("169.254.169.254"), std::string::npos) << out.value.dump();
    EXPECT_EQ(call("list_sources").value.at("sources"), json::array());
}

TEST_F(LiveTools, ConfigAndSecretsAreReadOffTheCallsThread) {
    const auto path = dir_.path() / "config.yaml";
    // The stream is a temporary, so the file is written out and closed at the end of this
    // statement, before the tool reads it.
    std::ofstream(path) << "connector:\n  name: edge\n  api_token: hunter2\n";
    state_->config_path = path;
    ToolOutcome out = call("get_config");
    ASSERT_FALSE(out.is_error) << out.value.dump();
    // The tool must answer exactly what the config service answers for the same path. The next
    // check, that the token's value is absent, does not rest on that comparison, since both sides
    // could show it.
    EXPECT_EQ(out.value, routes::DataApi::config(path).body);
    EXPECT_EQ(out.value.dump().find("hunter2"), std::string::npos) << out.value.dump();

    state_->config_path = dir_.path() / "missing.yaml";
    out = call("get_config");
    EXPECT_TRUE(out.is_error);
    EXPECT_EQ(out.value.at("ok"), false);
    EXPECT_TRUE(out.value.at("error").get<std::string>().starts_with("Failed to read config: ")) << out.value.dump();

    // The secret store is not initialised in this process: the service's
    // error reply with its status.
    out = call("list_secrets");
    // The service is called directly and its status decides what is expected, so the test fixes
    // the rule, an error from status 300 upwards, and not one particular code.
    const ApiReply direct = routes::SecretsApi::list();
    EXPECT_EQ(out.is_error, direct.status >= 300);
    if (out.is_error) EXPECT_EQ(out.value.at("http_status"), direct.status);
}

}  // namespace
}  // namespace kelm::api::mcp

namespace kelm::api::mcp {
namespace {

// The status's flow summary over a real deploy with its services: the same
// warnings GET /api/flow reports.
class StatusOverDeploys : public ::testing::Test {
protected:
    void SetUp() override {
        bench_.load();
        slots_->exec = bench_.engine;
        // The bench's services are installed here, after load(), since the tools read them through
        // the slots. With them the status can look for flow warnings, which LiveTools, having
        // none, reports as an empty list.
        slots_->services = std::make_shared<const pipeline::deploy::FlowServices>(bench_.services);
        state_->engine = slots_;
    }
    ToolOutcome status() {
        // The context may live on the stack because run() returns only when the call is done.
        // Apart from the state, the shared part keeps its defaults.
        ToolContext context;
        context.shared = std::make_shared<const ToolShared>(ToolShared{state_});
        context.audit_note = std::make_shared<AuditCtx>();
        return bench_.runtime.run(dispatch_tool_call("get_status", {}, context));
    }

    pipeline::deploy::testing::DeployBench bench_;
    std::shared_ptr<LiveSlots> slots_ = std::make_shared<LiveSlots>();
    ApiState state_ = std::make_shared<ApiStateData>();
};

TEST_F(StatusOverDeploys, TheFlowSummaryFollowsDeploysWithTheFlowApisWarnings) {
    // An empty flow is a valid deploy. It gives a baseline of zero nodes and no warnings, and the
    // version is taken from the deploy's result and not written into the test.
    auto deployed = bench_.deploy(R"({"nodes":[],"edges":[]})");
    ASSERT_TRUE(deployed) << deployed.error().message;
    ToolOutcome out = status();
    ASSERT_FALSE(out.is_error) << out.value.dump();
    EXPECT_EQ(out.value.at("flow"), json({{"version", deployed->version},
                                          {"seeded", false},
                                          {"nodes", 0},
                                          {"edges", 0},
                                          {"warnings", json::array()}}));

    // A node nothing feeds warns.
    deployed = bench_.deploy(R"({"nodes":[{"id":"src_m","type":"source","match":"m:*"},
        {"id":"g","type":"filter","when":"x"},{"id":"lonely","type":"filter","when":"x"},
        {"id":"out_g","type":"sink","sink":"push"}],
        "edges":[{"id":"a","from":"src_m","to":"g"},{"id":"b","from":"g","to":"out_g"}]})");
    ASSERT_TRUE(deployed) << deployed.error().message;
    out = status();
    ASSERT_FALSE(out.is_error) << out.value.dump();
    const ApiReply flow = routes::FlowApi::get(state_);
    ASSERT_EQ(flow.status, 200) << flow.body.dump();
    // Makes the comparison below mean something: two empty lists would also be equal.
    EXPECT_FALSE(flow.body.at("warnings").empty()) << flow.body.dump();
    EXPECT_EQ(out.value.at("flow").at("warnings"), flow.body.at("warnings"));
    EXPECT_EQ(out.value.at("flow").at("version"), deployed->version);
    EXPECT_EQ(out.value.at("flow").at("nodes"), 4);
    EXPECT_EQ(out.value.at("flow").at("edges"), 2);
}

}  // namespace
}  // namespace kelm::api::mcp
