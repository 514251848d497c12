// JavaScript transforms as the lanes run them: on the lane's own thread, in
// that thread's engine. With one lane thread, one engine serves every
// machine and its globals count across them; a runaway record is stopped at
// its limit with its text, the engine is rebuilt and the lane serves the
// next record. With several, each machine's records still meet one engine.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "engine/executor/executor_test_support.hpp"
#include "engine/executor/invocation_test_support.hpp"
#include "engine/executor/run_invocation.hpp"
#include "nodes/transform/transform_node.hpp"
#include "sandbox/js_pool.hpp"
#include "sandbox/sandbox_test_support.hpp"

namespace kelm::pipeline::executor {
namespace {

using nlohmann::json;
using testing::close_and_drain;
using testing::frame_of;
using testing::Runtime;

constexpr auto kScript = R"JS(
let count = 0;
const seen = {};
function transform(r, ctx) {
  count += 1;
  if (r.loop) while (true) {}
  if (r.grow) { const a = []; while (true) a.push({ n: a.length }); }
  seen[ctx.machineId] = (seen[ctx.machineId] || 0) + 1;
  return { count, x: r.x * 2, mine: seen[ctx.machineId] };
})JS";

class LaneScripts : public ::testing::Test {
protected:
    // `threads` lane threads, as the service gives its lanes.
    // With `shorten_late`, a first step leaves a record marked `late` half a
    // second of its invocation's time, as a slow call before it would.
    void start(int threads, std::uint64_t timeout_ms, std::uint64_t deadline_ms = 30000, bool shorten_late = false) {
        auto pool = sandbox::JsWorkerPool::start(kScript, 8, timeout_ms);
        ASSERT_TRUE(pool) << pool.error().message;
        runtime_ = std::make_unique<Runtime>(2);
        std::vector<boost::asio::any_io_executor> lane_runtimes;
        for (int i = 0; i < threads; ++i) {
            lane_threads_.push_back(std::make_unique<Runtime>(1));
            lane_runtimes.push_back(lane_threads_.back()->executor());
        }
        ExecutorSettings settings;
        settings.executor.total_deadline_ms = deadline_ms;
        engine_ = PipelineExecutor::create(ExecutorParts{.settings = std::move(settings),
                                                         .runtime = runtime_->executor(),
                                                         .lane_runtimes = std::move(lane_runtimes),
                                                         .runner = make_invocation_runner(testing::with_stats())});
        // s: t (the script), its record's end.
        auto route = std::make_shared<CompiledPipeline>();
        route->input.id = "s:*";
        route->input.entry = "t";
        if (shorten_late) {
            route->input.entry = "late";
            route->order.push_back("late");
            auto& slot = route->nodes.try_emplace("late").first->second;
            slot.node = std::make_unique<testing::ScriptedNode>(
                "late", "scripted",
                [](Frame f, StepContext& ctx) -> boost::asio::awaitable<NodeOutcome> {
                    if (f.value.get().contains("late"))
                        ctx.deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(500);
                    std::vector<Frame> out;
                    out.push_back(std::move(f));
                    co_return outcome::Continue{std::move(out)};
                },
                std::make_shared<testing::RunLog>());
            slot.edges.push_back(PortEdges{"out", {"t"}});
        }
        route->order.push_back("t");
        route->nodes.try_emplace("t").first->second.node = std::make_unique<nodes::transform::TransformNode>(
            "t", *pool, nodes::transform::TransformOnError::fail);
        engine_->install_pipelines({{"s:*", std::shared_ptr<const CompiledPipeline>(std::move(route))}});
    }
    void TearDown() override { stop(); }
    void stop() {
        if (engine_) EXPECT_TRUE(close_and_drain(*engine_));
        engine_.reset();
        lane_threads_.clear();
        runtime_.reset();
        // No worker is left in a script when the process ends.
        sandbox::testing::wait_for_js_workers(0);
    }

    core::AckVerdict send(std::string machine, json record) {
        auto frame = frame_of("s", std::move(machine), std::move(record));
        auto [ack, receiver] = core::Ack::create();
        ack.set_capture(true);
        frame.ack = std::move(ack);
        EXPECT_TRUE(runtime_->run(engine_->submit(std::move(frame))));
        return receiver.wait();
    }

    std::unique_ptr<Runtime> runtime_;
    std::vector<std::unique_ptr<Runtime>> lane_threads_;
    std::shared_ptr<PipelineExecutor> engine_;
};

// Machine ids that two different pool workers would serve.
std::pair<std::string, std::string> two_workers() {
    std::string a = "m-0";
    for (int i = 1;; ++i) {
        auto b = "m-" + std::to_string(i);
        if (sandbox::JsWorkerPool::worker_of(b) != sandbox::JsWorkerPool::worker_of(a)) return {a, b};
    }
}

TEST_F(LaneScripts, ARunawayRecordStopsAtItsLimitAndTheLaneServesTheNext) {
    const auto [a, b] = two_workers();
    struct Case {
        std::string name;
        std::uint64_t timeout_ms;
        json record;
        std::string want;
    };
    const Case cases[] = {
        // A second: the limit bounds the ordinary records beside it too,
        // which a loaded machine's scheduling must never stop.
        {"endless loop", 1000, {{"loop", true}}, "script timed out after 1000ms"},
        {"allocation bomb", 20000, {{"grow", true}}, "script exceeded the memory limit of 8MB"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        stop();
        start(1, c.timeout_ms);
        // Both machines meet the same engine: its globals count on (from
        // the one engine of the runtime's thread, new for each case).
        EXPECT_EQ(send(a, {{"x", 1}}).output, (json{{"count", 1}, {"x", 2}, {"mine", 1}}));
        EXPECT_EQ(send(b, {{"x", 2}}).output, (json{{"count", 2}, {"x", 4}, {"mine", 1}}));
        const auto stopped = send(a, c.record);
        EXPECT_EQ(stopped.outcome, core::AckOutcome::Failed);
        EXPECT_NE(stopped.error.value_or("").find(c.want), std::string::npos) << stopped.error.value_or("");
        // A new engine serves the next record of the same lane.
        EXPECT_EQ(send(a, {{"x", 3}}).output, (json{{"count", 1}, {"x", 6}, {"mine", 1}}));
        EXPECT_EQ(send(b, {{"x", 4}}).output, (json{{"count", 2}, {"x", 8}, {"mine", 1}}));
    }
}

// A script whose limit would outlast the invocation's deadline runs on a
// worker, where the deadline stops the step as it always did.
TEST_F(LaneScripts, AScriptLongerThanTheDeadlineStaysOnTheWorkers) {
    start(1, 1000, 300);
    const auto [a, b] = two_workers();
    EXPECT_EQ(send(a, {{"x", 1}}).output, (json{{"count", 1}, {"x", 2}, {"mine", 1}}));
    EXPECT_EQ(send(b, {{"x", 1}}).output, (json{{"count", 1}, {"x", 2}, {"mine", 1}}));
    const auto stopped = send(a, {{"loop", true}});
    EXPECT_EQ(stopped.outcome, core::AckOutcome::Retry);
    EXPECT_NE(stopped.error.value_or("").find("node 't' (transform) exceeded the invocation deadline of 300ms"),
              std::string::npos)
        << stopped.error.value_or("");
}

// Whether a lane runs the script is the node's choice, not a record's: a
// record left less time than the script's limit still meets the globals of
// its machine's earlier records.
TEST_F(LaneScripts, ALateRecordMeetsTheGlobalsOfItsMachine) {
    const std::vector<std::vector<bool>> cases = {
        {false, false, false, false},
        {false, false, true, false},
        {true, false, false, false},
        {false, true, true, false},
    };
    for (const auto& late : cases) {
        stop();
        start(1, 1000, 30000, true);
        for (std::size_t i = 0; i < late.size(); ++i) {
            json record{{"x", 1}};
            if (late[i]) record["late"] = true;
            const auto v = send("m-0", record);
            ASSERT_TRUE(v.output) << v.error.value_or("");
            EXPECT_EQ((*v.output)["mine"], i + 1) << "record " << i;
        }
    }
}

// Lanes on several threads run the same script at once, each thread in its
// own engine, and each machine's records meet one engine, in order: the
// globals a script keeps per machine count every record of that machine.
TEST_F(LaneScripts, LanesOnSeveralThreadsRunTheScriptAtOnce) {
    start(3, 1000);
    constexpr int machines = 8;
    constexpr int per_machine = 25;
    std::vector<std::future<core::AckVerdict>> verdicts;
    std::vector<int> xs;
    for (int i = 0; i < per_machine; ++i) {
        for (int m = 0; m < machines; ++m) {
            const int x = m * 1000 + i;
            auto frame = frame_of("s", "m-" + std::to_string(m), json{{"x", x}});
            auto [ack, receiver] = core::Ack::create();
            ack.set_capture(true);
            frame.ack = std::move(ack);
            ASSERT_TRUE(runtime_->run(engine_->submit(std::move(frame))));
            verdicts.push_back(std::async(std::launch::deferred,
                                          [rx = std::make_shared<core::AckReceiver>(std::move(receiver))] {
                                              return rx->wait();
                                          }));
            xs.push_back(x);
        }
    }
    for (std::size_t i = 0; i < verdicts.size(); ++i) {
        const auto v = verdicts[i].get();
        ASSERT_TRUE(v.output) << i << " " << v.error.value_or("");
        EXPECT_EQ((*v.output)["x"], 2 * xs[i]) << i;
        EXPECT_EQ((*v.output)["mine"], xs[i] % 1000 + 1) << i;
    }
}

}  // namespace
}  // namespace kelm::pipeline::executor
