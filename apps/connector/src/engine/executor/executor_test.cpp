/*
 * Drives a PipelineExecutor on real threads with a run double in place of node execution, and
 * checks routing, lane order, waiting on a full lane, closing, redeploys under queued frames and
 * how acks settle. A test installs pipelines, submits frames through the fixture and waits on the
 * double before it reads what ran. While the double's `hold` is set, the running job keeps its
 * lane busy, so later frames of that lane stay queued while the test redeploys or closes. The
 * engine has to be drained before its runtime goes, because the lanes run on the runtime's
 * threads.
 */
#include "engine/executor/executor.hpp"

#include <unistd.h>

#include <filesystem>
#include <future>

#include <map>

#include <gtest/gtest.h>

#include <boost/asio/post.hpp>

#include "core/log_capture_test_support.hpp"
#include "engine/executor/executor_test_support.hpp"
#include "flow/store/trace_store.hpp"

namespace kelm::pipeline::executor {
namespace {

using namespace testing;
using nlohmann::json;

// Wall-clock microseconds since the Unix epoch, the scale on which the engine's first invocation
// number is checked; a steady clock would have another zero point.
std::uint64_t now_us() {
    return static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::system_clock::now().time_since_epoch())
            .count());
}

ExecutorSettings settings_with(std::uint64_t workers, std::uint64_t queue_capacity) {
    ExecutorSettings settings;
    settings.executor.workers = workers;
    settings.executor.queue_capacity = queue_capacity;
    return settings;
}

// Queues `count` records of one machine, each after the previous one.
asio::awaitable<void> send_in_order(PipelineExecutor& engine, std::string machine, int count) {
    // The coroutine keeps a reference to the engine, so the caller must wait for its future before
    // the engine goes. The machine name is a copy, since callers pass a temporary.
    for (int i = 0; i < count; ++i) {
        nlohmann::json value = nlohmann::json::object();
        value["seq"] = i;
        auto frame = frame_of("s", machine, std::move(value));
        // Waiting for each submit before building the next frame is what fixes the arrival order
        // within one machine.
        auto queued = co_await engine.submit(std::move(frame));
        // The exception travels through the future and surfaces at the caller's get().
        if (!queued) throw std::runtime_error("refused");
    }
}

// Holds one engine with its runtime and run double. The double lives in a shared_ptr that the
// engine's runner also holds, so it outlasts every job that records into it.
class EngineTest : public ::testing::Test {
protected:
    // Calling this again replaces the runtime before the engine, so a test that starts twice must
    // first drain and reset the old engine.
    void start(ExecutorSettings settings = {}, int threads = 2) {
        runtime_ = std::make_unique<Runtime>(threads);
        engine_ = PipelineExecutor::create(
            ExecutorParts{.settings = std::move(settings), .runtime = runtime_->executor(), .runner = runs_->runner()});
    }
    void TearDown() override {
        if (engine_) {
            // A held run polls until `hold` clears, so the drain would time out after 10 s if this
            // came second. Tests that closed the engine themselves pass through here too, so close
            // has to bear a second call.
            runs_->hold = false;
            EXPECT_TRUE(close_and_drain(*engine_));
        }
        // Stops the io_context and joins its threads without finishing pending work, hence the
        // drain first.
        runtime_.reset();
    }
    // Blocks the test thread until the frame is accepted or refused, not until it has run. With a
    // full lane it blocks until there is room.
    std::expected<std::uint64_t, ExecutorError> submit(records::Frame frame) {
        return runtime_->run(engine_->submit(std::move(frame)));
    }
    // Covers records without a decided approval; the approval tests call the engine directly with
    // a fourth argument.
    std::expected<std::uint64_t, ResubmitError> resubmit(records::Frame frame, std::optional<std::string> key,
                                                         std::optional<std::string> node) {
        return runtime_->run(engine_->resubmit(std::move(frame), std::move(key), std::move(node)));
    }

    // Has to be owned by a shared_ptr, because runner() calls shared_from_this, which throws on an
    // object without such an owner.
    std::shared_ptr<RunDouble> runs_ = std::make_shared<RunDouble>();
    std::unique_ptr<Runtime> runtime_;
    std::shared_ptr<PipelineExecutor> engine_;
};

// The engine is created between `before` and `after`, so the two readings bound its starting
// number. Created at microsecond 1000, it would hand out 1001 and then 1002.
TEST_F(EngineTest, InvocationNumbersCountOnFromTheCreationTime) {
    const auto before = now_us();
    start();
    const auto after = now_us();
    engine_->install_pipelines({{"s:*", pipeline_with("s:*", {"a"})}});

    const auto first = submit(frame_of("s", "m"));
    const auto second = submit(frame_of("s", "m"));
    ASSERT_TRUE(first && second);
    EXPECT_GE(*first, before + 1);
    EXPECT_LE(*first, after + 1);
    EXPECT_EQ(*second, *first + 1);

    // A frame that already carries a number keeps it.
    auto numbered = frame_of("s", "m");
    numbered.invocation_id = 77;
    EXPECT_EQ(submit(std::move(numbered)), 77u);
    // The carried 77 used up no number: this is the third frame the engine numbers itself, so it
    // gets first + 2.
    EXPECT_EQ(submit(frame_of("s", "m")), *first + 2);
    ASSERT_TRUE(runs_->wait_runs(4));
    // Index 2 is the third frame submitted, because all four belong to one machine and so run in
    // order.
    EXPECT_EQ(runs_->runs()[2].invocation_id, 77u);

    // A restarted engine numbers from its own creation time.
    auto later = PipelineExecutor::create(ExecutorParts{.runtime = runtime_->executor(), .runner = runs_->runner()});
    later->install_pipelines({{"s:*", pipeline_with("s:*", {"a"})}});
    const auto restarted = runtime_->run(later->submit(frame_of("s", "m")));
    ASSERT_TRUE(restarted);
    // This engine was created no earlier than `after`, so its first number is at least after + 1.
    EXPECT_GT(*restarted, after);
    // TearDown drains only engine_, so a second engine must be drained here, while the runtime
    // still turns.
    EXPECT_TRUE(close_and_drain(*later));
}

TEST_F(EngineTest, TheFirstRecordOfAKeyMakesItsLanes) {
    struct Case {
        std::uint64_t workers, queue_capacity, lanes, capacity;
    };
    // The queue capacity is divided among the lanes: 2048 over 4 workers gives 512 each. Zero
    // workers still make one lane, which gets all 2048. Ten over 4 would leave 2 each, but a lane
    // gets 16.
    for (const auto& c : {Case{4, 2048, 4, 512}, Case{0, 2048, 1, 2048}, Case{4, 10, 4, 16}}) {
        SCOPED_TRACE(c.workers);
        start(settings_with(c.workers, c.queue_capacity));
        engine_->install_pipelines({{"s:*", pipeline_with("s:*", {"a"})}});
        // Installing a pipeline makes no lanes; the first accepted record does.
        EXPECT_EQ(engine_->lanes_of("s:*"), 0u);
        ASSERT_TRUE(submit(frame_of("s", "m")));
        EXPECT_EQ(engine_->lanes_of("s:*"), c.lanes);
        EXPECT_EQ(engine_->lane_capacity(), c.capacity);
        EXPECT_TRUE(close_and_drain(*engine_));
        // The next pass replaces the runtime, so the old engine must be gone by then. After the
        // last pass TearDown finds null and skips its drain.
        engine_.reset();
    }
}

// Submit looks for the exact key and the source-wide one, here `webhook:doku` and `webhook:*`, and
// refuses the frame although `*` is installed. Only a resubmit or a re-route of a queued frame
// reaches the catch-all.
TEST_F(EngineTest, SubmitNeverTakesTheCatchAll) {
    start();
    engine_->install_pipelines({{"*", pipeline_with("*", {"a"})}});
    auto [ack, receiver] = core::Ack::create();
    auto frame = frame_of("webhook", "doku");
    frame.ack = std::move(ack);
    EXPECT_EQ(submit(std::move(frame)), std::unexpected(ExecutorError::NoRoute));
    // Acknowledged: the source message is not redelivered.
    const auto verdict = receiver.try_get();
    // try_get does not wait, so the ack must already be settled when submit returns.
    ASSERT_TRUE(verdict);
    EXPECT_EQ(verdict->outcome, core::AckOutcome::Done);
    // A refusal at the door leaves this counter alone; a frame that loses its route while queued
    // raises it.
    EXPECT_EQ(engine_->stats().unrouted.load(), 0u);
    EXPECT_EQ(executor_error_text(ExecutorError::NoRoute), "no pipeline for the route key and no default");
}

TEST_F(EngineTest, SubmitRunsTheExactRouteBeforeTheSourceWideOne) {
    start();
    // A machine id may itself contain a colon: source `plc` with machine `line:7` forms the key
    // `plc:line:7`, while `line:8` has no exact key and falls to `plc:*`.
    engine_->install_pipelines(
        {{"plc:line:7", pipeline_with("plc:line:7", {"a"})}, {"plc:*", pipeline_with("plc:*", {"b"})}});
    ASSERT_TRUE(submit(frame_of("plc", "line:7")));
    ASSERT_TRUE(submit(frame_of("plc", "line:8")));
    ASSERT_TRUE(runs_->wait_runs(2));
    // Keyed by machine, so the check does not depend on which of the two records ran first.
    std::map<std::string, std::string> by_machine;
    for (const auto& run : runs_->runs()) by_machine[run.machine_id] = run.pipeline;
    EXPECT_EQ(by_machine["line:7"], "plc:line:7");
    EXPECT_EQ(by_machine["line:8"], "plc:*");
}

TEST_F(EngineTest, ResubmitPicksItsPipeline) {
    start();
    // j_in forks to x and y, which meet at the join.
    auto forked = std::const_pointer_cast<CompiledPipeline>(
        pipeline_with("j:*", {"j_in", "x", "y", "merge"}, {{"merge", "join"}}));
    // pipeline_with creates a non-const object and returns it as const, so writing through the
    // cast is well defined. All edits come before the install, while no lane can be reading the
    // pipeline.
    forked->nodes.at("j_in").edges = {{"out", {"x", "y"}}};
    forked->nodes.at("x").edges = {{"out", {"merge"}}};
    forked->nodes.at("y").edges = {{"out", {"merge"}}};
    // pipeline_with leaves the edges and this flag unset, so each graph with a join sets both by
    // hand.
    forked->has_join = true;
    // k_in forks to ka and kb, which meet at kx before the join; m_in's map
    // makes children that go on through mx to the join.
    auto met = std::const_pointer_cast<CompiledPipeline>(
        pipeline_with("k:*", {"k_in", "ka", "kb", "kx", "kmerge"}, {{"kmerge", "join"}}));
    met->nodes.at("k_in").edges = {{"out", {"ka", "kb"}}};
    met->nodes.at("ka").edges = {{"out", {"kx"}}};
    met->nodes.at("kb").edges = {{"out", {"kx"}}};
    met->nodes.at("kx").edges = {{"out", {"kmerge"}}};
    met->has_join = true;
    auto mapped = std::const_pointer_cast<CompiledPipeline>(
        pipeline_with("m:*", {"m_in", "mx", "mmerge"}, {{"m_in", "map"}, {"mmerge", "join"}}));
    mapped->nodes.at("m_in").edges = {{"out", {"mx"}}};
    mapped->nodes.at("mx").edges = {{"out", {"mmerge"}}};
    mapped->has_join = true;
    // Forks the start opens itself, after an earlier one closed or beside a
    // branch that never meets the join: its own joins merge what it fans out.
    auto tapped = std::const_pointer_cast<CompiledPipeline>(pipeline_with(
        "t:*", {"t_in", "archive", "tx", "tp", "tq", "tmerge", "ap"}, {{"tmerge", "join"}, {"ap", "approve"}}));
    // A start at tx fans out again to tp and tq, so tmerge still receives both branches, whatever
    // archive and ap would have done.
    tapped->nodes.at("t_in").edges = {{"out", {"archive", "tx", "ap"}}};
    tapped->nodes.at("tx").edges = {{"out", {"tp", "tq"}}};
    tapped->nodes.at("ap").edges = {{"out", {"tp", "tq"}}};
    tapped->nodes.at("tp").edges = {{"out", {"tmerge"}}};
    tapped->nodes.at("tq").edges = {{"out", {"tmerge"}}};
    tapped->has_join = true;
    auto twice = std::const_pointer_cast<CompiledPipeline>(
        pipeline_with("w:*", {"w_in", "wx", "wy", "wm1", "wz", "wp", "wq", "wm2"}, {{"wm1", "join"}, {"wm2", "join"}}));
    // Two diamonds in a row: wx and wy meet at wm1, then wz forks to wp and wq, which meet at wm2.
    // A start at wz lies past wm1 and opens the second fork whole; a start at wx reaches wm1
    // alone.
    twice->nodes.at("w_in").edges = {{"out", {"wx", "wy"}}};
    twice->nodes.at("wx").edges = {{"out", {"wm1"}}};
    twice->nodes.at("wy").edges = {{"out", {"wm1"}}};
    twice->nodes.at("wm1").edges = {{"out", {"wz"}}};
    twice->nodes.at("wz").edges = {{"out", {"wp", "wq"}}};
    twice->nodes.at("wp").edges = {{"out", {"wm2"}}};
    twice->nodes.at("wq").edges = {{"out", {"wm2"}}};
    twice->has_join = true;
    engine_->install_pipelines({{"t:*", tapped},
                                {"w:*", twice},
                                {"b:*", pipeline_with("b:*", {"b_in", "shared"})},
                                {"a:*", pipeline_with("a:*", {"a_in", "shared"})},
                                {"c:m", pipeline_with("c:m", {"c_in"})},
                                {"j:*", forked},
                                {"k:*", met},
                                {"m:*", mapped}});
    struct Case {
        const char* name;
        std::string source;
        std::optional<std::string> key, node;
        std::string pipeline;  // empty: refused
        // Read only when `pipeline` is empty.
        ResubmitError::Kind refusal = ResubmitError::Kind::NoRoute;
    };
    // Source `z` has no route of its own, so a `z` record that runs was placed by its key or its
    // node. In the third case `c:m` lacks the node, so the record's own route is tried: `b:m` is
    // not installed, and `b:*` holds `shared`.
    const std::vector<Case> cases = {
        {"node in two pipelines, no key: the smaller key", "z", std::nullopt, "shared", "a:*"},
        {"the letter's key holds the node", "z", "b:*", "shared", "b:*"},
        {"the key lacks the node: the record's route", "b", "c:m", "shared", "b:*"},
        {"no node, installed key", "z", "c:m", std::nullopt, "c:m"},
        {"no node, key gone: the record's route", "a", "gone:*", std::nullopt, "a:*"},
        {"no node, no route, no catch-all", "z", std::nullopt, std::nullopt, "", ResubmitError::Kind::NoRoute},
        {"node nowhere", "a", "a:*", "missing", "", ResubmitError::Kind::NodeNotDeployed},
        // From inside the branches, or at the join, the record reaches the
        // join by one branch: alone it would merge as though it were all of
        // them. From before the fork it reaches it by every branch.
        {"a join", "j", "j:*", "merge", "", ResubmitError::Kind::JoinStart},
        {"a branch of a fork", "j", "j:*", "x", "", ResubmitError::Kind::JoinStart},
        {"before the fork", "j", "j:*", "j_in", "j:*"},
        {"where the branches meet before the join", "k", "k:*", "kx", "", ResubmitError::Kind::JoinStart},
        {"a map's children", "m", "m:*", "mx", "", ResubmitError::Kind::JoinStart},
        {"at the map", "m", "m:*", "m_in", "m:*"},
        {"a fork of its own beside a tap", "t", "t:*", "tx", "t:*"},
        {"a fork of its own after a join closed the first", "w", "w:*", "wz", "w:*"},
        {"inside the first fork", "w", "w:*", "wx", "", ResubmitError::Kind::JoinStart},
    };
    // Counts accepted cases only, since a refused record never reaches the double.
    std::size_t ran = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto result = resubmit(frame_of(c.source, "m"), c.key, c.node);
        if (c.pipeline.empty()) {
            ASSERT_FALSE(result);
            EXPECT_EQ(result.error().kind, c.refusal);
            if (c.refusal == ResubmitError::Kind::NodeNotDeployed || c.refusal == ResubmitError::Kind::JoinStart) {
                EXPECT_EQ(result.error().node_id, *c.node);
            }
            // The refusal names the join that would be reached short: `merge`, `kmerge` and
            // `mmerge` share the ending, and a start at wx is stopped by wm1, the nearer of its
            // two joins.
            if (c.refusal == ResubmitError::Kind::JoinStart)
                EXPECT_TRUE(result.error().join_id.ends_with("merge") || result.error().join_id == "wm1");
            continue;
        }
        ASSERT_TRUE(result);
        // Waiting for each run before the next case makes back() the run of this case.
        ASSERT_TRUE(runs_->wait_runs(++ran));
        const auto last = runs_->runs().back();
        EXPECT_EQ(last.pipeline, c.pipeline);
        // Compares two optionals: a resubmit without a node leaves the job's start node empty
        // instead of filling in the entry.
        EXPECT_EQ(last.start_node, c.node);
    }
    // A decided approval goes on from an approve node that fans out to a
    // fork and join of its own.
    ASSERT_TRUE(runtime_->run(engine_->resubmit(frame_of("t", "m"), "t:*", "ap", 7)));
    ASSERT_TRUE(runs_->wait_runs(++ran));
}

// The same source and machine that submit refuses is accepted here: with no key and no node, the
// record's own route is tried first and then `*`.
TEST_F(EngineTest, ResubmitFallsBackToTheCatchAll) {
    start();
    engine_->install_pipelines({{"*", pipeline_with("*", {"a"})}});
    ASSERT_TRUE(resubmit(frame_of("webhook", "doku"), std::nullopt, std::nullopt));
    ASSERT_TRUE(runs_->wait_runs(1));
    EXPECT_EQ(runs_->runs()[0].pipeline, "*");
}

TEST_F(EngineTest, ContainsNodeAsksTheInstalledPipeline) {
    start();
    engine_->install_pipelines({{"s:*", pipeline_with("s:*", {"a", "b"})}});
    EXPECT_TRUE(engine_->contains_node("s:*", "b"));
    EXPECT_FALSE(engine_->contains_node("s:*", "c"));
    // An unknown key answers false, just as an unknown node does.
    EXPECT_FALSE(engine_->contains_node("t:*", "a"));
}

TEST_F(EngineTest, RecordsOfOneMachineRunInArrivalOrder) {
    // Four lanes on four threads let machines truly run side by side, and six machines over four
    // lanes make some of them share one.
    start(settings_with(4, 2048), 4);
    engine_->install_pipelines({{"s:*", pipeline_with("s:*", {"a"})}});
    constexpr int kMachines = 6;
    constexpr int kEach = 300;
    // Each machine's sender queues its records one after another while the
    // others do the same on the runtime's threads.
    std::vector<std::future<void>> senders;
    for (int m = 0; m < kMachines; ++m) {
        senders.push_back(runtime_->start(send_in_order(*engine_, "m" + std::to_string(m), kEach)));
    }
    // get() rethrows a refusal, and it also makes sure that no sender still refers to the engine.
    for (auto& s : senders) s.get();
    ASSERT_TRUE(runs_->wait_runs(kMachines * kEach));
    std::map<std::string, int> next;
    for (const auto& run : runs_->runs()) {
        // A machine seen for the first time starts at 0 through the map's default. After seq 4 the
        // next must be 5, so a swapped, lost or repeated record shows up.
        EXPECT_EQ(run.value["seq"], next[run.machine_id]) << run.machine_id;
        next[run.machine_id] = run.value["seq"].get<int>() + 1;
    }
    EXPECT_EQ(engine_->stats().enqueued.load(), std::uint64_t{kMachines * kEach});
}

TEST_F(EngineTest, AFullLaneMakesTheSenderWaitAndDropsNothing) {
    start(settings_with(1, 16));
    engine_->install_pipelines({{"s:*", pipeline_with("s:*", {"a"})}});
    runs_->hold = true;
    ASSERT_TRUE(submit(frame_of("s", "m", json{{"seq", 0}})));
    // The first job must have left the queue before the next 16 are sent. Otherwise it would take
    // up a slot, and the last submit could block this thread, which alone can clear `hold`.
    ASSERT_TRUE(runs_->wait_started(1));
    // The task holds one job; the queue takes 16 more.
    for (int i = 1; i <= 16; ++i) ASSERT_TRUE(submit(frame_of("s", "m", json{{"seq", i}})));
    // Started without waiting, since a blocking submit would never return while the lane is held.
    auto waiting = runtime_->start(engine_->submit(frame_of("s", "m", json{{"seq", 17}})));
    EXPECT_EQ(waiting.wait_for(100ms), std::future_status::timeout);
    // One running, 16 queued and one still waiting to be sent make 18: the depth is raised before
    // the send, so the waiting frame counts.
    EXPECT_EQ(engine_->stats().queue_depth.load(), 18u);

    runs_->hold = false;
    ASSERT_TRUE(waiting.get());
    ASSERT_TRUE(runs_->wait_runs(18));
    const auto runs = runs_->runs();
    for (int i = 0; i < 18; ++i) EXPECT_EQ(runs[i].value["seq"], i);
    // The double records a run before the lane counts it as completed, so wait_runs alone would
    // not make the counters below final.
    EXPECT_TRUE(close_and_drain(*engine_));
    EXPECT_EQ(engine_->stats().queue_depth.load(), 0u);
    EXPECT_EQ(engine_->stats().completed.load(), 18u);
    EXPECT_EQ(engine_->stats().rejected_closed.load(), 0u);
}

// On a runtime thread the blocking form could wait for a lane that needs
// that very thread.
TEST_F(EngineTest, ABlockingEnqueueOnARuntimeThreadIsRefused) {
    // The runtime's threads already exist here, and a plain fork would carry over only the calling
    // one. This style starts the test binary afresh for the child.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    start();
    engine_->install_pipelines({{"s:*", pipeline_with("s:*", {"a"})}});
    const auto key = engine_->route("s", "m", true);
    // Off the runtime the blocking form works; this is the one run the final check expects.
    ASSERT_TRUE(engine_->enqueue_blocking(frame_of("s", "m", json{{"seq", 0}}), std::nullopt, key));
    ASSERT_TRUE(runs_->wait_runs(1));
    // The posted handler refers to the local promise, so the lambda must wait for the future
    // before it returns.
    auto on_runtime = [&] {
        std::promise<std::expected<std::uint64_t, ExecutorError>> got;
        asio::post(runtime_->executor(), [&] {
            got.set_value(engine_->enqueue_blocking(frame_of("s", "m", json{{"seq", 1}}), std::nullopt, key));
        });
        return got.get_future().get();
    };
    // In a debug build the call has to abort a child process. With NDEBUG the macro simply runs
    // the statement here, so the refusal below is then the second one.
    EXPECT_DEBUG_DEATH((void)on_runtime(), "enqueue_blocking called on a runtime thread");
#ifdef NDEBUG
    const auto refused = on_runtime();
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), ExecutorError::OnRuntimeThread);
    EXPECT_EQ(executor_error_text(refused.error()), "blocking enqueue refused on a runtime thread");
#endif
    // Holds in both builds, as neither the aborted nor the refused call queues anything.
    EXPECT_EQ(runs_->runs().size(), 1u);
}

TEST_F(EngineTest, CloseRunsWhatIsQueuedAndRefusesTheRest) {
    start(settings_with(1, 16));
    engine_->install_pipelines({{"s:*", pipeline_with("s:*", {"a"})}});
    runs_->hold = true;
    for (int i = 0; i < 5; ++i) ASSERT_TRUE(submit(frame_of("s", "m", json{{"seq", i}})));
    auto tasks = engine_->close();
    // One worker makes one lane, and close returns a task for it. The held job keeps that task
    // unfinished.
    ASSERT_EQ(tasks.size(), 1u);
    EXPECT_FALSE(tasks[0].finished());

    // The counter spans the whole process and other tests raise it too, so only the difference
    // means anything.
    const auto drops_before = engine_drops().load();
    auto [ack, receiver] = core::Ack::create();
    auto late = frame_of("s", "m");
    late.ack = std::move(ack);
    EXPECT_EQ(submit(std::move(late)), std::unexpected(ExecutorError::ShutDown));
    // Retry, unlike the Done of an unrouted frame: the closed engine leaves the record to be
    // delivered again.
    EXPECT_EQ(receiver.try_get()->outcome, core::AckOutcome::Retry);
    EXPECT_EQ(engine_->stats().rejected_closed.load(), 1u);
    EXPECT_EQ(engine_drops().load(), drops_before + 1);

    runs_->hold = false;
    // The lane's task ends only once its queue is empty, so all five frames have run and the
    // counts below are final.
    EXPECT_TRUE(tasks[0].wait_until(std::chrono::steady_clock::now() + 10s));
    EXPECT_EQ(runs_->runs().size(), 5u);
    EXPECT_EQ(engine_->stats().completed.load(), 5u);
    EXPECT_EQ(engine_->stats().queue_depth.load(), 0u);
    EXPECT_EQ(executor_error_text(ExecutorError::ShutDown), "pipeline executor is shut down");
}

TEST_F(EngineTest, FramesOfARemovedKeyRunWhereTheirRouteNowLeads) {
    start(settings_with(1, 16));
    engine_->install_pipelines({{"s:*", pipeline_with("s:*", {"a"})}});
    runs_->hold = true;
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(submit(frame_of("s", "m", json{{"seq", i}})));
    // The first frame must have taken its pipeline before the install; otherwise it would be
    // re-routed along with the other two.
    ASSERT_TRUE(runs_->wait_started(1));
    engine_->install_pipelines({{"*", pipeline_with("*", {"z"})}});
    // The removed key reports no lanes at once, even though its lane still holds a running job and
    // two queued frames.
    EXPECT_EQ(engine_->lanes_of("s:*"), 0u);
    runs_->hold = false;
    ASSERT_TRUE(runs_->wait_runs(3));
    const auto runs = runs_->runs();
    // The running one keeps its pipeline; the queued ones are re-routed.
    EXPECT_EQ(runs[0].pipeline, "s:*");
    // A queued frame is routed again when the lane takes it, and this second routing may fall to
    // the catch-all that submit refuses.
    EXPECT_EQ(runs[1].pipeline, "*");
    EXPECT_EQ(runs[2].pipeline, "*");
}

TEST_F(EngineTest, AQueuedFrameNoRouteServesCountsUnroutedAndSettlesRetry) {
    start(settings_with(1, 16));
    engine_->install_pipelines({{"s:*", pipeline_with("s:*", {"a"})}});
    runs_->hold = true;
    ASSERT_TRUE(submit(frame_of("s", "m")));
    ASSERT_TRUE(runs_->wait_started(1));
    auto [ack, receiver] = core::Ack::create();
    auto queued = frame_of("s", "m");
    queued.ack = std::move(ack);
    ASSERT_TRUE(submit(std::move(queued)));
    // An empty map removes every route, the catch-all included, so the queued frame has nowhere
    // left to go.
    engine_->install_pipelines({});
    runs_->hold = false;
    const auto verdict = receiver.wait_for(10s);
    ASSERT_TRUE(verdict);
    // No node ran it: the caller must not hear "done".
    EXPECT_EQ(verdict->outcome, core::AckOutcome::Retry);
    // Read right after the verdict, so the engine has to count the frame before it settles the
    // ack.
    EXPECT_EQ(engine_->stats().unrouted.load(), 1u);
    EXPECT_TRUE(close_and_drain(*engine_));
    // The unrouted frame counts as completed as well: the lane took it and finished with it.
    EXPECT_EQ(engine_->stats().completed.load(), 2u);
    EXPECT_EQ(engine_->stats().queue_depth.load(), 0u);
}

TEST_F(EngineTest, AStartNodeRemovedByADeployFailsTheRecord) {
    start(settings_with(1, 16));
    engine_->install_pipelines({{"s:*", pipeline_with("s:*", {"a", "n1"})}});
    core::test_support::LogCapture log("kelm_loom::pipeline::executor");
    runs_->hold = true;
    ASSERT_TRUE(submit(frame_of("s", "m")));
    ASSERT_TRUE(runs_->wait_started(1));
    auto [ack, receiver] = core::Ack::create();
    auto replay = frame_of("s", "m");
    replay.ack = std::move(ack);
    // Accepted because n1 is still deployed at this moment. The node is looked up again when the
    // lane takes the job, and by then the install below has removed it.
    ASSERT_TRUE(resubmit(std::move(replay), "s:*", "n1"));
    engine_->install_pipelines({{"s:*", pipeline_with("s:*", {"a"})}});
    runs_->hold = false;
    const auto verdict = receiver.wait_for(10s);
    ASSERT_TRUE(verdict);
    EXPECT_EQ(verdict->outcome, core::AckOutcome::Failed);
    EXPECT_EQ(verdict->error, "node 'n1' no longer exists");
    // Only the record that held the lane ran; the replay ended before it reached the runner.
    EXPECT_EQ(runs_->runs().size(), 1u);
    EXPECT_EQ(log.lines(),
              std::vector<std::string>{"warning: pipeline: replay entry 'n1' no longer exists; frame terminated"});
}

// A decided approval queued for its approve node goes back only to an
// approve node: a deploy while it waited that put another kind of node under
// the id, here or on the route it now takes, fails the record.
TEST_F(EngineTest, AResumedApprovalRunsOnlyFromAnApproveNode) {
    const struct {
        const char* what;
        PipelineMap deployed;
        std::optional<std::string> error;  // none: it runs
    } cases[] = {
        {"another kind under the id",
         {{"s:*", pipeline_with("s:*", {"a", "n1"}, {{"n1", "sink"}})}},
         "node 'n1' is no longer an approve node"},
        {"another kind on the route it now takes",
         {{"*", pipeline_with("*", {"a", "n1"}, {{"n1", "transform"}})}},
         "node 'n1' is no longer an approve node"},
        {"still an approve node", {{"s:*", pipeline_with("s:*", {"a", "n1"}, {{"n1", "approve"}})}}, std::nullopt},
    };
    // One engine serves all cases, so the double's counts keep growing from case to case.
    start(settings_with(1, 16));
    std::size_t ran = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        engine_->install_pipelines({{"s:*", pipeline_with("s:*", {"a", "n1"}, {{"n1", "approve"}})}});
        runs_->hold = true;
        // `started` is never reset, so the wait below is relative to its value here.
        const int started = runs_->started.load();
        ASSERT_TRUE(submit(frame_of("s", "m")));
        ASSERT_TRUE(runs_->wait_started(started + 1));
        auto [ack, receiver] = core::Ack::create();
        auto resumed = frame_of("s", "m");
        resumed.ack = std::move(ack);
        // Accepted while n1 is an approve node; the deploy that follows changes what the lane
        // finds when it takes the job.
        ASSERT_TRUE(runtime_->run(engine_->resubmit(std::move(resumed), "s:*", "n1", 7)));
        engine_->install_pipelines(c.deployed);
        runs_->hold = false;
        const auto verdict = receiver.wait_for(10s);
        ASSERT_TRUE(verdict);
        // A failed case adds only the record that held the lane, while the last adds the resumed
        // one too: the total goes 1, 2, 4.
        ran += c.error ? 1 : 2;
        ASSERT_TRUE(runs_->wait_runs(ran));
        if (c.error) {
            EXPECT_EQ(verdict->outcome, core::AckOutcome::Failed);
            EXPECT_EQ(verdict->error, *c.error);
        } else {
            EXPECT_EQ(verdict->outcome, core::AckOutcome::Done);
            EXPECT_EQ(runs_->runs().back().start_node, "n1");
        }
        // Waiting proves at least `ran` runs; this equality proves that a failed approval did not
        // run as well.
        EXPECT_EQ(runs_->runs().size(), ran);
    }
}

TEST_F(EngineTest, ARunThatThrowsEndsOnlyItsJob) {
    start(settings_with(1, 16));
    engine_->install_pipelines({{"s:*", pipeline_with("s:*", {"a"})}});
    core::test_support::LogCapture log("kelm_loom::pipeline::executor");
    // Installs itself as the engine's failure reporter and removes itself at the end of the scope.
    FailuresKept reported;
    const auto drops_before = engine_drops().load();

    auto [ack, receiver] = core::Ack::create();
    auto bad = frame_of("s", "m", json{{"throw", true}});
    bad.ack = std::move(ack);
    ASSERT_TRUE(submit(std::move(bad)));
    ASSERT_TRUE(submit(frame_of("s", "m", json{{"seq", 1}})));
    // A run that throws is not recorded, so the one run awaited is the second record. On a single
    // lane that also means the first job is over.
    ASSERT_TRUE(runs_->wait_runs(1));

    EXPECT_EQ(runs_->runs()[0].value["seq"], 1);
    // The double throws before it settles anything, so this verdict comes from the engine.
    EXPECT_EQ(receiver.wait_for(10s)->outcome, core::AckOutcome::Retry);
    EXPECT_EQ(engine_->stats().panics.load(), 1u);
    EXPECT_EQ(engine_drops().load(), drops_before + 1);
    EXPECT_EQ(log.lines(),
              std::vector<std::string>{"error: pipeline lane: panic while running a frame for 's:*'; lane continues"});
    const auto failures = reported.failures();
    ASSERT_EQ(failures.size(), 1u);
    // The report has a fixed text and does not carry the exception's own message, "node blew up".
    EXPECT_EQ(failures[0].error, "panic while running a frame (the lane continues; see the log)");
}

TEST_F(EngineTest, TheNewestRecordIsKeptForNewRecordsOnly) {
    start();
    engine_->install_pipelines({{"s:*", pipeline_with("s:*", {"a"})}});
    // Neither form of resubmit may replace the newest record of a machine, be it one with a start
    // node or one marked as a replay.
    ASSERT_TRUE(resubmit(frame_of("s", "replayed", json{{"v", 1}}), "s:*", "a"));
    auto replay = frame_of("s", "letter", json{{"v", 2}});
    replay.replay_of = 9;
    ASSERT_TRUE(resubmit(std::move(replay), "s:*", std::nullopt));
    ASSERT_TRUE(submit(frame_of("s", "fresh", json{{"v", 3}})));
    EXPECT_FALSE(engine_->last_records().get("s", "replayed"));
    EXPECT_FALSE(engine_->last_records().get("s", "letter"));
    // Looked up without waiting for the run: the record is kept by the time submit returns.
    ASSERT_TRUE(engine_->last_records().get("s", "fresh"));
    EXPECT_EQ(engine_->last_records().get("s", "fresh")->get(), (json{{"v", 3}}));
}

// Builds its own engine for each rate instead of using the fixture, since the trace store is
// handed over at creation. A rate of 1.0 stores each run and 0.0 none.
TEST(EngineTraces, SampledRunsAreStoredWithTheRecordAsItEntered) {
    // The process id in the name keeps test processes running at the same time out of each other's
    // directory.
    const auto dir = std::filesystem::temp_directory_path() / ("kelm_exec_traces_" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    for (const double rate : {1.0, 0.0}) {
        SCOPED_TRACE(rate);
        auto store = store::TraceStore::open((dir / ("t" + std::to_string(rate) + ".db")).string(), nullptr, rate);
        ASSERT_TRUE(store);
        auto runs = std::make_shared<RunDouble>();
        Runtime runtime;
        auto engine = PipelineExecutor::create(
            ExecutorParts{.runtime = runtime.executor(), .runner = runs->runner(), .traces = *store});
        engine->install_pipelines({{"s:*", pipeline_with("s:*", {"a"})}});
        const auto id = runtime.run(engine->submit(frame_of("s", "m")));
        ASSERT_TRUE(id);
        // The trace is looked up only after the drain, when the lane has finished with the job.
        ASSERT_TRUE(close_and_drain(*engine));
        ASSERT_EQ(runs->runs().size(), 1u);
        EXPECT_EQ(runs->runs()[0].traced, rate > 0);
        // The origin is present at both rates; it does not depend on sampling.
        EXPECT_TRUE(runs->runs()[0].has_origin);
        // The invocation number doubles as the trace's key, which the store takes as a signed
        // integer.
        const auto trace = (*store)->get(static_cast<std::int64_t>(*id));
        EXPECT_EQ(trace.has_value(), rate > 0);
        if (trace) {
            EXPECT_EQ(trace->source, "s");
            ASSERT_EQ(trace->entries.size(), 1u);
            // The double reports one entry per run, under the start node or else the pipeline's
            // entry, which is `a` here.
            EXPECT_EQ(trace->entries[0].node_id, "a");
        }
    }
    std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace kelm::pipeline::executor
