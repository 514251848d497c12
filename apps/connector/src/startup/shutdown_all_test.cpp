/*
 * Drives shutdown_all from end to end with scripted doubles and checks three things: the order of
 * the calls, the lines it logs and the time it takes. Each double notes its calls in a shared
 * Journal, so one list shows how sources, draft, sinks and push client follow each other, while
 * Logs captures the warnings and the closing line. Budgets are real milliseconds, and the doubles
 * really sleep until the deadlines they are given, so upper time limits carry generous slack.
 * Tests that hold a run or a trace write back release it before their objects go, because the
 * shutdown may have left that work running. The duration and drain-bound helpers are checked
 * apart, from tables.
 */
#include "startup/shutdown_all.hpp"

#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <random>
#include <regex>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "sources/runtime/connector.hpp"
#include "sources/runtime/test_adapters.hpp"
#include "core/log_capture_test_support.hpp"
#include "engine/executor/executor_test_support.hpp"
#include "flow/store/trace_store.hpp"

namespace kelm::startup {
namespace {

namespace fs = std::filesystem;
namespace exec = pipeline::executor;
using namespace std::chrono_literals;
using core::test_support::LogCapture;
using exec::testing::frame_of;
using exec::testing::pipeline_with;
using exec::testing::RunDouble;
using exec::testing::Runtime;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// What the doubles saw, in the order they saw it, across threads.
class Journal {
public:
    void add(std::string entry) {
        std::lock_guard lock(mu_);
        entries_.push_back(std::move(entry));
    }
    // Returns a copy taken under the lock, so a test can compare it while a late stop or flush may
    // still be adding entries.
    std::vector<std::string> entries() const {
        std::lock_guard lock(mu_);
        return entries_;
    }

private:
    mutable std::mutex mu_;
    std::vector<std::string> entries_;
};

// The four targets the shutdown writes to.
struct Logs {
    LogCapture connector{"kelm_loom::connector"};
    LogCapture engine{"kelm_loom::pipeline::executor"};
    LogCapture pusher{"kelm_loom::pusher"};

    // The connector's lines without the closing one, which is checked apart.
    std::vector<std::string> connector_warnings() const {
        // The closing line carries a measured duration and cannot be compared literally, so it is
        // dropped here and matched by pattern below.
        std::vector<std::string> out;
        for (auto& line : connector.lines())
            if (!line.starts_with("info: Connector stopped")) out.push_back(line);
        return out;
    }
    // True only when the closing line is the very last one, so a connector line logged after it
    // fails the check. The pattern accepts what format_elapsed can write, such as "3s" or "1.5ms",
    // and the whole line has to match.
    bool closed_with_stopped_line() const {
        const auto lines = connector.lines();
        static const std::regex stopped(R"(info: Connector stopped \(\d+(\.\d+)?(s|ms|µs|ns)\))");
        return !lines.empty() && std::regex_match(lines.back(), stopped);
    }
};

// An adapter whose stop is noted, may take a while, or waits for a peer's
// stop to start (which only happens when the stops run side by side).
class StoppingAdapter : public connector::testing_support::ScriptedAdapter {
public:
    // The base is initialised first and gets the name while it is still intact; only then is it
    // moved into name_. Swapping the two uses would hand the base an emptied string.
    StoppingAdapter(std::string name, Journal& journal, std::chrono::milliseconds stop_takes = 0ms)
        : ScriptedAdapter(name), name_(std::move(name)), journal_(journal), stop_takes_(stop_takes) {}
    Result<void> stop() override {
        // Noted before the sleep, so a stop that later overruns its bound still shows in the
        // journal.
        journal_.add("stop " + name_);
        // Only the first stop is slow, so that the test's own clean-up is not.
        if (!stopped_.exchange(true)) std::this_thread::sleep_for(stop_takes_);
        return ScriptedAdapter::stop();
    }

private:
    std::string name_;
    Journal& journal_;
    std::chrono::milliseconds stop_takes_;
    // Atomic because the shutdown's stop and a later clean-up stop can come from different
    // threads; exchange lets exactly one of them take the slow path.
    std::atomic<bool> stopped_{false};
};

// Takes over the adapters and builds a connector around them. Tests keep their own reference
// beside the one in ShutdownParts, so the connector outlives the shutdown call.
std::shared_ptr<connector::Connector> connector_with(std::vector<std::unique_ptr<sources::SourceAdapter>> adapters) {
    connector::ConnectorInputs in;
    in.connector.name = "edge";
    in.data_dir = fs::temp_directory_path();
    in.adapters = std::move(adapters);
    auto made = connector::Connector::create(std::move(in));
    EXPECT_TRUE(made.has_value());
    return std::shared_ptr<connector::Connector>(std::move(*made));
}

// One lane (one worker) so that queued frames wait behind a held run.
std::shared_ptr<pipeline::PipelineExecutor> one_lane_engine(Runtime& runtime, std::shared_ptr<RunDouble> runs,
                                                            std::shared_ptr<pipeline::store::TraceStore> traces = {}) {
    exec::ExecutorSettings settings;
    settings.executor.workers = 1;
    auto engine = pipeline::PipelineExecutor::create(pipeline::ExecutorParts{
        .settings = settings, .runtime = runtime.executor(), .runner = runs->runner(), .traces = std::move(traces)});
    // The one pipeline is keyed "s:*", which is why the frames in these tests are built with "s"
    // as their first part.
    engine->install_pipelines({{"s:*", pipeline_with("s:*", {"a"})}});
    return engine;
}

// Submits frames numbered 0 to count - 1, each submit completed before the next, so they are
// accepted in order. A failed ASSERT leaves only this helper, not the calling test.
void queue_frames(Runtime& runtime, pipeline::PipelineExecutor& engine, int count) {
    for (int i = 0; i < count; ++i)
        ASSERT_TRUE(runtime.run(engine.submit(frame_of("s", "m", nlohmann::json{{"n", i}}))));
}

// Waits until the lanes have run out what the test left them.
void settle(const pipeline::PipelineExecutor& engine, std::uint64_t completed) {
    // Polls every 5 ms for at most 2000 rounds, about 10 s, so a lane that never finishes cannot
    // hang the test run. It asserts nothing; its use is to let lanes finish with the runtime and
    // the run double before those are destroyed.
    for (int i = 0; i < 2000 && engine.stats().completed.load() < completed; ++i) std::this_thread::sleep_for(5ms);
}

TEST(FormatElapsed, LargestWholeUnitAndTrimmedFraction) {
    struct Case {
        std::chrono::nanoseconds d;
        std::string text;
    };
    // The unit is the largest one that fits at least once: 999 ms stays in ms because it is under
    // 1 s, while 1001 ns is 1 µs and a fraction of 0.001. The fraction loses trailing zeros, so
    // 12.500 becomes 12.5 and 3.000 loses its point too. Zero falls through to ns.
    const Case cases[] = {
        {12500ms, "12.5s"}, {3s, "3s"},          {1500us, "1.5ms"}, {999ms, "999ms"},
        {250us, "250µs"},   {1001ns, "1.001µs"}, {80ns, "80ns"},    {0ns, "0ns"},
    };
    for (const auto& c : cases) EXPECT_EQ(format_elapsed(c.d), c.text) << c.d.count();
}

TEST(DrainBound, WhatIsLeftOfTheBudgetAtMostHalfOfIt) {
    struct Case {
        std::chrono::nanoseconds budget, elapsed, bound;
    };
    // Each bound is the smaller of half the budget and what remains, with the remainder held at
    // zero or more. For 20 s with 12 s gone, half is 10 s and 8 s remain, so 8 s wins; for 30 s
    // with 10 s gone, 20 s remain and the half, 15 s, wins.
    const Case cases[] = {
        {30s, 0s, 15s},      // half the budget
        {30s, 10s, 15s},     // adapters leaving 20 s still leave half
        {20s, 12s, 8s},      // what is left is smaller than half
        {20s, 20s, 0s},      // used up
        {20s, 25s, 0s},      // overrun: never below zero
        {1s, 700ms, 300ms},  // fractions kept
        {101ns, 0ns, 50ns},  // half of an odd count
    };
    for (const auto& c : cases)
        EXPECT_EQ(drain_bound(c.budget, c.elapsed), c.bound) << c.budget.count() << " " << c.elapsed.count();
}

// Seconds are cut off, not rounded: 14.9 s reads "14s" and 999 ms reads "0s". The drain tests
// below use budgets of 200 ms or less, so their warnings say "0s".
TEST(DrainBound, TheWarningWritesTheBoundInWholeSeconds) {
    EXPECT_EQ(drain_exceeded_text(14900ms, 3), "pipeline executor: shutdown drain exceeded 14s; 3 frame(s) abandoned");
    EXPECT_EQ(drain_exceeded_text(15s, 0), "pipeline executor: shutdown drain exceeded 15s; 0 frame(s) abandoned");
    EXPECT_EQ(drain_exceeded_text(999ms, 1), "pipeline executor: shutdown drain exceeded 0s; 1 frame(s) abandoned");
}

// ---- the push client double ----

class FakeWorker : public PushWorker {
public:
    FakeWorker(Journal& journal, std::string name, bool ends)
        : journal_(journal), name_(std::move(name)), ends_(ends) {}
    bool finished() const override { return ends_; }
    // A worker that has ended answers true without looking at the deadline, even one already past,
    // which the cases with a 0 ms budget depend on. One that does not end uses up the whole wait,
    // as a stuck task would.
    bool wait_until(std::chrono::steady_clock::time_point deadline) override {
        if (ends_) return true;
        std::this_thread::sleep_until(deadline);
        return false;
    }
    void abort() override { journal_.add("abort " + name_); }

private:
    Journal& journal_;
    std::string name_;
    bool ends_;
};

// The defaults describe the smooth course: message delivered and answered, both workers ended,
// nothing queued. A case therefore names only what goes wrong in it.
struct PushScript {
    bool already_shutting_down = false;
    enum class Send { delivered, closed, full } send = Send::delivered;
    enum class Reply { answered, dropped, never } reply = Reply::answered;
    bool workers = true;
    bool sender_ends = true;
    std::array<std::int64_t, 2> rows{0, 0};
    bool durable = true;
};

class FakePush : public PushShutdown {
public:
    FakePush(Journal& journal, PushScript script) : journal_(journal), script_(script) {}

    bool begin_shutdown() override {
        journal_.add("flag");
        return script_.already_shutting_down;
    }
    // The promise is taken by value, so its fate on return is the answer. Unless it was fulfilled
    // or moved away, it is destroyed here, which makes the waiting future ready with a
    // broken-promise error; that is how Reply::dropped works without a line of its own. The closed
    // and full branches also drop it, but return false.
    bool send_persist_in_flight(std::promise<void> reply, std::chrono::steady_clock::time_point deadline) override {
        journal_.add("persist");
        switch (script_.send) {
            case PushScript::Send::closed: return false;
            case PushScript::Send::full: std::this_thread::sleep_until(deadline); return false;
            case PushScript::Send::delivered: break;
        }
        if (script_.reply == PushScript::Reply::answered) reply.set_value();
        // Keeping the promise alive is what leaves the future unready; letting it go out of scope
        // would count as an answer.
        if (script_.reply == PushScript::Reply::never) unanswered_ = std::move(reply);
        return true;
    }
    void raise_stop() override { journal_.add("stop"); }
    std::optional<PushWorkers> take_workers() override {
        journal_.add("take");
        if (!script_.workers) return std::nullopt;
        // The queue worker has always ended and only the sender can be scripted to overrun, so a
        // case never has to tell two late workers apart.
        return PushWorkers{std::make_unique<FakeWorker>(journal_, "queue", true),
                           std::make_unique<FakeWorker>(journal_, "sender", script_.sender_ends)};
    }
    std::array<std::int64_t, 2> queued_rows() const override { return script_.rows; }
    bool durable() const override { return script_.durable; }

private:
    Journal& journal_;
    PushScript script_;
    std::promise<void> unanswered_;
};

TEST(ShutdownPush, EachWayTheQueueTaskAndTheSenderCanEnd) {
    using Send = PushScript::Send;
    using Reply = PushScript::Reply;
    // Here `calls` is the exact sequence expected in the journal and `lines` the exact output on
    // the push client's log target; an empty `lines` means that it must stay silent.
    struct Case {
        const char* name;
        PushScript script;
        std::chrono::milliseconds budget;
        std::vector<std::string> calls;
        std::vector<std::string> lines;
    };
    const std::string timed_out = "warning: push shutdown: timed out persisting in-flight records";
    // The queue worker is aborted even though it reports itself finished, so "abort queue" closes
    // both lists. The sender's abort appears only when it overran, and then comes before the
    // queue's.
    const std::vector<std::string> all_calls = {"flag", "persist", "stop", "take", "abort queue"};
    const std::vector<std::string> aborted = {"flag", "persist", "stop", "take", "abort sender", "abort queue"};
    // Three outcomes are easy to mix up. The persist timeout is logged only when the message was
    // delivered and no answer came; a closed or full channel passes without that line. A client
    // already shutting down is left alone after the flag, so nothing is sent or aborted. The row
    // count is the sum of both counters held at zero: 3 and 4 give 7, while -3 and 1 give -2 and
    // are written as 0.
    const Case cases[] = {
        {"persisted and ended in time", {}, 1s, all_calls, {}},
        {"already shutting down", {.already_shutting_down = true}, 1s, {"flag"}, {}},
        {"reply dropped unanswered counts as answered", {.reply = Reply::dropped}, 1s, all_calls, {}},
        {"no answer before the deadline", {.reply = Reply::never}, 100ms, all_calls, {timed_out}},
        {"queue task gone", {.send = Send::closed, .reply = Reply::never}, 100ms, all_calls, {}},
        {"channel full until the deadline", {.send = Send::full, .reply = Reply::never}, 100ms, all_calls, {}},
        {"workers never started",
         {.workers = false, .sender_ends = false},
         100ms,
         {"flag", "persist", "stop", "take"},
         {}},
        {"sender overran, durable queue",
         {.sender_ends = false, .rows = {3, 4}, .durable = true},
         100ms,
         aborted,
         {"warning: push shutdown: deadline reached with 7 row(s) still queued (kept on disk for the next start)"}},
        {"sender overran, volatile queue",
         {.sender_ends = false, .rows = {5, 0}, .durable = false},
         100ms,
         aborted,
         {"warning: push shutdown: deadline reached with 5 row(s) still queued (volatile queue — lost)"}},
        {"row counters caught below zero",
         {.sender_ends = false, .rows = {-3, 1}, .durable = false},
         100ms,
         aborted,
         {"warning: push shutdown: deadline reached with 0 row(s) still queued (volatile queue — lost)"}},
        // With the budget spent, work already done still counts as done.
        {"budget used up, all already done", {}, 0ms, all_calls, {}},
        {"budget used up, nothing answered",
         {.reply = Reply::never, .sender_ends = false, .rows = {1, 0}},
         0ms,
         aborted,
         {timed_out,
          "warning: push shutdown: deadline reached with 1 row(s) still queued (kept on disk for the next start)"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Logs logs;
        Journal journal;
        ShutdownParts parts;
        parts.push = std::make_shared<FakePush>(journal, c.script);
        const auto started = std::chrono::steady_clock::now();
        shutdown_all(std::move(parts), {.budget = c.budget});
        // The 2 s on top allows for a slow machine; the check is there to catch a wait that
        // ignores the budget.
        EXPECT_LT(std::chrono::steady_clock::now() - started, c.budget + 2s);
        EXPECT_EQ(journal.entries(), c.calls);
        EXPECT_EQ(logs.pusher.lines(), c.lines);
        EXPECT_THAT(logs.connector_warnings(), IsEmpty());
        EXPECT_TRUE(logs.closed_with_stopped_line());
    }
}

// ---- sinks ----

// A flush that is done when started, never, or once told.
struct FlushDouble {
    enum class Ends { at_once, never, dropped, when_told } ends = Ends::at_once;
    std::promise<void> held;

    // The returned function points back at this double and at the journal, so both must outlive
    // the shutdown and the double must not move. The name is copied in.
    SinkFlush flush(Journal& journal, std::string name) {
        return [this, &journal, name] {
            journal.add("flush " + name);
            // The future has to be taken before the promise is fulfilled or replaced. Replacing it
            // destroys the old promise, and the future taken here then becomes ready with an
            // error, the same as a sink that gave up.
            auto done = held.get_future();
            if (ends == Ends::at_once) held.set_value();
            if (ends == Ends::dropped) held = std::promise<void>();
            return done;
        };
    }
};

TEST(ShutdownSinks, FlushesStartInOrderAndAreBoundedByWhatIsLeft) {
    using Ends = FlushDouble::Ends;
    struct Case {
        const char* name;
        std::vector<Ends> ends;  // clickhouse, postgres, nats, mqtt, local store
        std::chrono::milliseconds budget;
        bool warned;
    };
    // A warning depends on whether a flush is still pending at the deadline, not on the budget
    // being spent: with 0 ms, five finished flushes pass silently and one unfinished flush warns.
    // The "never" flush sits second in one case and last in another, and in both all five must
    // have been started.
    const Case cases[] = {
        {"all done", {Ends::at_once, Ends::at_once, Ends::at_once, Ends::at_once, Ends::at_once}, 1s, false},
        {"one never finishes", {Ends::at_once, Ends::never, Ends::at_once, Ends::at_once, Ends::at_once}, 100ms, true},
        {"a flush that gave up counts as finished",
         {Ends::dropped, Ends::at_once, Ends::at_once, Ends::at_once, Ends::dropped},
         1s,
         false},
        {"budget used up, every flush already done",
         {Ends::at_once, Ends::at_once, Ends::at_once, Ends::at_once, Ends::at_once},
         0ms,
         false},
        {"budget used up, the last still running",
         {Ends::at_once, Ends::at_once, Ends::at_once, Ends::at_once, Ends::never},
         0ms,
         true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Logs logs;
        Journal journal;
        std::array<FlushDouble, 5> doubles;
        for (std::size_t i = 0; i < doubles.size(); ++i) doubles[i].ends = c.ends[i];
        ShutdownParts parts;
        parts.sinks = {doubles[0].flush(journal, "clickhouse"), doubles[1].flush(journal, "postgres"),
                       doubles[2].flush(journal, "nats"), doubles[3].flush(journal, "mqtt"),
                       doubles[4].flush(journal, "local store")};
        const auto started = std::chrono::steady_clock::now();
        const ShutdownEnd end = shutdown_all(std::move(parts), {.budget = c.budget});
        EXPECT_LT(std::chrono::steady_clock::now() - started, c.budget + 2s);
        // What is still flushing must end with the process, not meet its exit handlers.
        EXPECT_EQ(end.sinks_flushed, !c.warned);
        // No engine was handed over, so there are no lanes to give up on and the flag keeps its
        // default.
        EXPECT_TRUE(end.drained);
        EXPECT_THAT(journal.entries(),
                    ElementsAre("flush clickhouse", "flush postgres", "flush nats", "flush mqtt", "flush local store"));
        if (c.warned)
            EXPECT_THAT(logs.connector_warnings(),
                        ElementsAre("warning: sink flush did not finish before the shutdown deadline"));
        else
            EXPECT_THAT(logs.connector_warnings(), IsEmpty());
        EXPECT_TRUE(logs.closed_with_stopped_line());
    }
}

TEST(ShutdownSinks, EveryFlushStartsBeforeAnyIsWaitedFor) {
    // The first sink finishes only once the last has been asked to flush:
    // waiting for it before starting the others would run out the budget.
    Logs logs;
    Journal journal;
    FlushDouble first{.ends = FlushDouble::Ends::when_told};
    FlushDouble last;
    ShutdownParts parts;
    parts.sinks.push_back(first.flush(journal, "clickhouse"));
    // Fulfils the first sink's promise from inside the second sink's start. A shutdown that waited
    // for each flush before starting the next would sit on the first one until the 2 s were gone
    // and then log the warning, so the empty warning list below is the proof.
    parts.sinks.push_back([&] {
        first.held.set_value();
        return last.flush(journal, "local store")();
    });
    shutdown_all(std::move(parts), {.budget = 2s});
    EXPECT_THAT(journal.entries(), ElementsAre("flush clickhouse", "flush local store"));
    EXPECT_THAT(logs.connector_warnings(), IsEmpty());
}

TEST(ShutdownSinks, AFlushLeftAtTheDeadlineIsNotWaitedForAfterIt) {
    // The storage and SQL sinks flush through std::async, whose future
    // joins its thread when it goes.
    Logs logs;
    std::promise<void> gate;
    const std::shared_future<void> opened = gate.get_future().share();
    // Shared ownership, because the flush thread may still write the flag after this test has
    // returned. The gate's future is captured by value for the same reason.
    const auto finished = std::make_shared<std::atomic<bool>>(false);
    ShutdownParts parts;
    parts.sinks.push_back([opened, finished] {
        // Destroying the future of a std::async task blocks until the task ends. Giving up on the
        // wait is thus not enough: if the shutdown let this future go on its own path, it would be
        // held for up to 30 s and `finished` would be true by the time it returned.
        return std::async(std::launch::async, [opened, finished] {
            opened.wait_for(30s);
            *finished = true;
        });
    });
    EXPECT_FALSE(shutdown_all(std::move(parts), {.budget = 100ms}).sinks_flushed);
    EXPECT_FALSE(*finished) << "the shutdown waited for the dropped flush";
    EXPECT_THAT(logs.connector_warnings(),
                ElementsAre("warning: sink flush did not finish before the shutdown deadline"));
    // Opens the gate so that the flush thread ends now and does not sit out its 30 s.
    gate.set_value();
}

// ---- adapters ----

TEST(ShutdownAdapters, AllStopAtOnceAndAnOverrunHoldsNobodyUp) {
    Journal journal;
    std::vector<std::unique_ptr<sources::SourceAdapter>> adapters;
    // Three stops of 300 ms each take 900 ms one after another.
    for (const char* name : {"a", "b", "c"})
        adapters.push_back(std::make_unique<StoppingAdapter>(name, journal, 300ms));
    // The 1500 ms stop is well past the 600 ms bound set below, while the other three fit inside
    // it with 300 ms each.
    adapters.push_back(std::make_unique<StoppingAdapter>("stuck", journal, 1500ms));
    auto connector = connector_with(std::move(adapters));
    Logs logs;
    ShutdownParts parts;
    parts.connector = connector;
    const auto started = std::chrono::steady_clock::now();
    shutdown_all(std::move(parts), {.adapter_stop_ms = 600});
    const auto took = std::chrono::steady_clock::now() - started;
    // The late adapter makes the shutdown wait the full 600 ms. Run in turn, the stops would need
    // 3 × 300 ms plus the 600 ms cap, 1500 ms, which is over the 1400 ms limit on the next line.
    EXPECT_GE(took, 600ms);
    EXPECT_LT(took, 900ms + 500ms) << "the stops ran one after another";
    // Only the count is checked, since stops that start together may be noted in any order.
    EXPECT_EQ(journal.entries().size(), 4u);
    EXPECT_THAT(logs.connector_warnings(), ElementsAre("warning: Adapter stuck stop timed out"));
    EXPECT_TRUE(logs.closed_with_stopped_line());
}

TEST(ShutdownAdapters, NoAdaptersAndNoSinksGoStraightToTheEngineAndThePushClient) {
    auto connector = connector_with({});
    Logs logs;
    Journal journal;
    Runtime runtime;
    auto runs = std::make_shared<RunDouble>();
    auto engine = one_lane_engine(runtime, runs);
    queue_frames(runtime, *engine, 1);
    ShutdownParts parts;
    parts.connector = connector;
    parts.executor = engine;
    // The draft is expected here because an engine is present; without one it is not written, as a
    // later test shows.
    parts.save_draft = [&] { journal.add("draft"); };
    parts.push = std::make_shared<FakePush>(journal, PushScript{});
    shutdown_all(std::move(parts), {.budget = 2s});
    EXPECT_EQ(runs->runs().size(), 1u);
    EXPECT_THAT(journal.entries(), ElementsAre("draft", "flag", "persist", "stop", "take", "abort queue"));
    EXPECT_THAT(logs.connector_warnings(), IsEmpty());
    EXPECT_THAT(logs.engine.lines(), IsEmpty());
    EXPECT_TRUE(logs.closed_with_stopped_line());
}

// ---- the whole order ----

TEST(ShutdownOrder, SourcesThenEngineThenDraftThenSinksThenPush) {
    Journal journal;
    Runtime runtime;
    auto runs = std::make_shared<RunDouble>();
    auto engine = one_lane_engine(runtime, runs);
    // With a single worker, the held run keeps the first frame busy and the other two wait behind
    // it, so the shutdown begins with real work to drain.
    runs->hold = true;
    queue_frames(runtime, *engine, 3);
    std::vector<std::unique_ptr<sources::SourceAdapter>> adapters;
    adapters.push_back(std::make_unique<StoppingAdapter>("plc", journal));
    auto connector = connector_with(std::move(adapters));
    Logs logs;

    const auto caller = std::this_thread::get_id();
    std::thread::id draft_thread;
    FlushDouble flush;
    ShutdownParts parts;
    parts.connector = connector;
    parts.executor = engine;
    parts.save_draft = [&] {
        draft_thread = std::this_thread::get_id();
        // The run count inside the entry ties the draft to the drain: "3 runs" can appear only if
        // all queued frames had run before the draft was saved.
        journal.add("draft after " + std::to_string(runs->runs().size()) + " runs");
    };
    // The work goes to a detached thread, so the shutdown itself has to wait for it. Otherwise the
    // flush could be noted before the draft, and draft_thread could be read below while it is
    // still being written.
    parts.blocking = [](std::function<void()> work) { std::thread(std::move(work)).detach(); };
    parts.sinks.push_back(flush.flush(journal, "nats"));
    parts.push = std::make_shared<FakePush>(journal, PushScript{});
    // The frames queued before the engine closes still run, once the held
    // run lets go, within the drain bound.
    std::thread release([&] {
        // The drain bound is half of 5 s, so a release after 50 ms leaves ample time for all three
        // frames.
        std::this_thread::sleep_for(50ms);
        runs->hold = false;
    });
    shutdown_all(std::move(parts), {.budget = 5s});
    release.join();

    EXPECT_THAT(journal.entries(), ElementsAre("stop plc", "draft after 3 runs", "flush nats", "flag", "persist",
                                               "stop", "take", "abort queue"));
    // Shows that save_draft went through `blocking` and did not run on the thread that called the
    // shutdown.
    EXPECT_NE(draft_thread, caller);
    EXPECT_EQ(engine->stats().completed.load(), 3u);
    EXPECT_EQ(engine->stats().queue_depth.load(), 0u);
    // Closed for good: later records are refused.
    EXPECT_EQ(runtime.run(engine->submit(frame_of("s", "m"))), std::unexpected(pipeline::ExecutorError::ShutDown));
    EXPECT_THAT(logs.engine.lines(), IsEmpty());
    EXPECT_THAT(logs.connector_warnings(), IsEmpty());
    EXPECT_TRUE(logs.closed_with_stopped_line());
}

// ---- the drain ----

TEST(ShutdownDrain, LanesStillBusyAtTheBoundAbandonWhatTheyHold) {
    struct Case {
        const char* name;
        std::chrono::milliseconds budget;
    };
    // Half of 200 ms, and a budget already spent, when only lanes that have
    // ended count as drained.
    const Case cases[] = {{"drain bound passes", 200ms}, {"budget used up", 0ms}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Logs logs;
        Journal journal;
        Runtime runtime;
        auto runs = std::make_shared<RunDouble>();
        auto engine = one_lane_engine(runtime, runs);
        runs->hold = true;
        queue_frames(runtime, *engine, 4);
        // Makes sure a run has really started, so the shutdown meets a busy lane and not one that
        // has yet to pick up its first frame.
        ASSERT_TRUE(runs->wait_started(1));
        ShutdownParts parts;
        parts.executor = engine;
        parts.save_draft = [&] { journal.add("draft"); };
        const auto started = std::chrono::steady_clock::now();
        EXPECT_FALSE(shutdown_all(std::move(parts), {.budget = c.budget}).drained);
        EXPECT_LT(std::chrono::steady_clock::now() - started, c.budget + 2s);
        // The running frame and the three behind it.
        EXPECT_THAT(logs.engine.lines(),
                    ElementsAre("warning: pipeline executor: shutdown drain exceeded 0s; 4 frame(s) abandoned"));
        // The draft is written after a drain that overran too.
        EXPECT_THAT(journal.entries(), ElementsAre("draft"));
        EXPECT_TRUE(logs.closed_with_stopped_line());
        // The shutdown has returned but the lane is still inside the held run. Letting it go and
        // waiting for all four frames keeps the lane from using the runtime and the run double
        // after this round of the loop destroys them.
        runs->hold = false;
        settle(*engine, 4);
    }
}

TEST(ShutdownDrain, AnEngineWithoutLanesIsDrainedEvenWithTheBudgetSpent) {
    Logs logs;
    Runtime runtime;
    auto runs = std::make_shared<RunDouble>();
    // No frame is submitted, so no lane ever has work. The drain bound is zero here, yet no
    // warning may appear: having nothing to wait for counts as drained.
    auto engine = one_lane_engine(runtime, runs);
    ShutdownParts parts;
    parts.executor = engine;
    shutdown_all(std::move(parts), {.budget = 0ms});
    EXPECT_THAT(logs.engine.lines(), IsEmpty());
}

TEST(ShutdownDrain, WithoutAnEngineNothingOfTheDrainRuns) {
    Logs logs;
    Journal journal;
    FlushDouble flush;
    ShutdownParts parts;
    // Set on purpose although no engine is given. The journal below has no "draft" entry, so the
    // callback alone does not cause a save.
    parts.save_draft = [&] { journal.add("draft"); };
    parts.sinks.push_back(flush.flush(journal, "mqtt"));
    parts.push = std::make_shared<FakePush>(journal, PushScript{});
    shutdown_all(std::move(parts), {.budget = 1s});
    EXPECT_THAT(journal.entries(), ElementsAre("flush mqtt", "flag", "persist", "stop", "take", "abort queue"));
    EXPECT_THAT(logs.engine.lines(), IsEmpty());
    EXPECT_TRUE(logs.closed_with_stopped_line());
}

// Trace writes handed to a pool the test runs by hand.
class HeldWrites {
public:
    // The returned runner only stores the work, so a write stays in flight until run_all is
    // called. It captures this object, which must outlive the store that keeps the runner.
    pipeline::store::BlockingRunner runner() {
        return [this](std::function<void()> work) {
            std::lock_guard lock(mu_);
            held_.push_back(std::move(work));
        };
    }
    void run_all() {
        std::vector<std::function<void()>> work;
        {
            // The list is swapped out under the lock and run after it is released. A write that
            // hands over further work would otherwise lock the same mutex again on its own thread
            // and hang.
            std::lock_guard lock(mu_);
            work.swap(held_);
        }
        for (auto& w : work) w();
    }

private:
    std::mutex mu_;
    std::vector<std::function<void()>> held_;
};

class ShutdownTraceWrites : public ::testing::Test {
protected:
    void SetUp() override {
        // The process id and a random number give each test its own directory, so runs side by
        // side do not open the same database.
        dir_ = fs::temp_directory_path() /
               ("kelm-shutdown-" + std::to_string(::getpid()) + "-" + std::to_string(std::random_device{}()));
        fs::create_directories(dir_);
        auto opened =
            pipeline::store::TraceStore::open((dir_ / "pipeline_traces.db").string(), nullptr, 0.0, writes_.runner());
        ASSERT_TRUE(opened.has_value()) << opened.error().message;
        store_ = *opened;
        engine_ = one_lane_engine(runtime_, runs_, store_);
    }
    void TearDown() override {
        // Writes still held are run before the directory is removed, since some tests end with one
        // in flight.
        writes_.run_all();
        fs::remove_all(dir_);
    }

    fs::path dir_;
    // Declared before the store and the engine, and so destroyed after them; the store's runner
    // points into this object.
    HeldWrites writes_;
    Runtime runtime_;
    std::shared_ptr<RunDouble> runs_ = std::make_shared<RunDouble>();
    std::shared_ptr<pipeline::store::TraceStore> store_;
    std::shared_ptr<pipeline::PipelineExecutor> engine_;
};

TEST_F(ShutdownTraceWrites, TheDrainWaitsForWritesStillRunning) {
    std::atomic<bool> written{false};
    // The write counts as in flight from here on, but nothing runs it until the pool thread calls
    // run_all 60 ms later.
    store_->hand_off([&] { written = true; });
    std::thread pool([&] {
        std::this_thread::sleep_for(60ms);
        writes_.run_all();
    });
    ShutdownParts parts;
    parts.executor = engine_;
    shutdown_all(std::move(parts), {.budget = 5s});
    // Checked before the pool thread is joined, so only the shutdown's own wait can explain that
    // the write is done.
    EXPECT_TRUE(written.load());
    EXPECT_EQ(store_->in_flight(), 0);
    pool.join();
}

TEST_F(ShutdownTraceWrites, WritesThatOutlastTheirWaitAreLeftRunning) {
    Logs logs;
    store_->hand_off([] {});
    ShutdownParts parts;
    parts.executor = engine_;
    const auto started = std::chrono::steady_clock::now();
    shutdown_all(std::move(parts), {.budget = 5s, .trace_writes = 50ms});
    const auto took = std::chrono::steady_clock::now() - started;
    EXPECT_GE(took, 50ms);
    EXPECT_LT(took, 2s);
    // The write is still pending after the 50 ms wait, and no warning is expected for it on either
    // log target.
    EXPECT_EQ(store_->in_flight(), 1);
    EXPECT_THAT(logs.engine.lines(), IsEmpty());
    EXPECT_THAT(logs.connector_warnings(), IsEmpty());
}

TEST_F(ShutdownTraceWrites, NoWaitForWritesAfterADrainThatOverran) {
    Logs logs;
    store_->hand_off([] {});
    runs_->hold = true;
    // There is no need to wait for the run to start: running or still queued, this one frame
    // counts as one abandoned.
    queue_frames(runtime_, *engine_, 1);
    ShutdownParts parts;
    parts.executor = engine_;
    const auto started = std::chrono::steady_clock::now();
    shutdown_all(std::move(parts), {.budget = 100ms});
    // The trace wait keeps its 5 s default here. A shutdown that sat it out after the failed drain
    // would miss this 2 s limit.
    EXPECT_LT(std::chrono::steady_clock::now() - started, 2s);
    EXPECT_EQ(store_->in_flight(), 1);
    EXPECT_THAT(logs.engine.lines(),
                ElementsAre("warning: pipeline executor: shutdown drain exceeded 0s; 1 frame(s) abandoned"));
    runs_->hold = false;
    settle(*engine_, 1);
}

}  // namespace
}  // namespace kelm::startup
