/*
 * Runs the sink node against fake targets and a scripted event history, then compares what it
 * answered, delivered, published and stored. `Bench` owns those fakes and the step context; a test
 * sets them up first, then `Bench::run` drives `process` to its end on the bench's own io_context.
 * `describe` flattens the outcome and its single trace entry into one line of text to compare. The
 * fakes and the recorder accumulate across runs, so most tables build a fresh bench for each case,
 * while tests of repeated delivery share one on purpose.
 */
#include "nodes/sink/sink_node.hpp"

#include <array>
#include <cstdint>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_future.hpp>

#include "flow/records/dry_run_recorder.hpp"
#include "nodes/sink/sink_delivery.hpp"
#include "sinks/outcome_channel.hpp"

namespace kelm::pipeline::nodes::sink {
namespace {

namespace asio = boost::asio;
using nlohmann::json;
using records::Frame;
using records::NodeOutcome;

// A reading in the canonical shape; its machine id "m1" is what the fake targets note down on
// delivery.
const json kReading = json::parse(R"({"source": "press", "timestamp": "2024-05-01T10:00:00Z",
  "machine": {"id": "m1"}, "status": {"state": "running"}, "metadata": {"temp": 81}})");

// A valid envelope with `changes` laid over it, key by key at the top level. A null value removes
// the key, so `{{"source", nullptr}}` gives an envelope without a source, and a new `data`
// replaces the old one whole.
json event_record(json changes = json::object()) {
    json e = {{"event_id", "ev-1"},
              {"type", "order.shipped"},
              {"source", "erp"},
              {"occurred_at", "2024-05-01T10:00:00Z"},
              {"data", {{"order", 7}}}};
    for (auto& [key, value] : changes.items()) {
        if (value.is_null())
            e.erase(key);
        else
            e[key] = value;
    }
    return e;
}

// Stands in for the deployed targets: it notes what it is asked to do and gives the prepared
// `answer`. The interface is const, so the notes are mutable.
class FakeTargets : public SinkTargets {
public:
    // Awaits nothing, so the record and the views it was lent are read in one go, before the
    // caller can resume.
    asio::awaitable<SinkDelivered> deliver(std::chrono::milliseconds timeout, std::string_view source,
                                           const core::CanonicalMachineData& record, const sinks::SinkKinds& selection,
                                           bool await_store, const core::Ack* ack) const override {
        machines.push_back(record.machine.id);
        // Noted as one line, such as "press hub,postgres 1234ms await_store=false", so a test can
        // compare source, targets, time limit and store flag together.
        calls.push_back(fmt::format("{} {} {}ms await_store={}", source,
                                    fmt::join(sinks::sink_target_kind(selection), ","), timeout.count(), await_store));
        // A target that confirms later keeps a part of the record's
        // acknowledgement.
        if (ack && keep_part) kept.push_back(ack->add_part());
        co_return answer;
    }
    void publish_event(const json& event) const override { published.push_back(event); }
    void run_blocking(std::function<void()> work) const override {
        // On its own thread the work can outlast the node's wait; inline it has ended before this
        // call returns, so a delay or an exception would hit the caller itself.
        if (threaded)
            threads.emplace_back(std::move(work));
        else
            work();
    }

    // Left as it is, it holds no failure and `nothing_accepted` is false, which the node reads as
    // every target having taken the record.
    SinkDelivered answer;
    bool keep_part = false;
    // Parts of the acknowledgement held here keep the record open until the test settles them.
    mutable std::vector<core::Ack> kept;
    bool threaded = false;
    mutable std::vector<std::string> calls;
    // The machine of each delivered record, as the node read it.
    mutable std::vector<std::string> machines;
    mutable std::vector<json> published;
    // Clearing this joins each thread, which is how a test waits for inserts still under way.
    mutable std::vector<std::jthread> threads;
};

// An event history whose inserts can be made slow, abnormal or refused. What gets through goes
// into a real in-memory store, so the handling of a repeated event is that store's own and not
// imitated here.
class ScriptedStore : public events::EventWriter {
public:
    Result<bool> insert(const events::BusinessEvent& event) const override {
        // The delay comes first and combines with the other switches. A thrown or refused insert
        // returns before the store is reached, so it leaves nothing behind.
        if (delay.count() > 0) std::this_thread::sleep_for(delay);
        if (throws) throw std::runtime_error("disk gone");
        if (refuse) return fail(Error("database is locked").caused_by("SQLITE_BUSY"));
        return memory->insert(event);
    }
    // What the history holds, newest first.
    std::vector<json> stored() const { return memory->query({.limit = 500}).value(); }
    std::chrono::milliseconds delay{0};
    bool throws = false;
    bool refuse = false;
    std::shared_ptr<events::EventStore> memory = events::EventStore::in_memory().value();
};

// Members are destroyed in reverse order, so `io`, declared first, goes last.
struct Bench {
    // Outlives the inserts handed to the targets' threads.
    asio::io_context io;
    std::shared_ptr<FakeTargets> targets = std::make_shared<FakeTargets>();
    std::shared_ptr<ScriptedStore> store = std::make_shared<ScriptedStore>();
    // Lent to each run by reference: limits, recorder and acknowledgement have to be set before
    // `run` is called.
    records::StepContext ctx;
    // Takes effect only when a test points `ctx.recorder` at it, which is what makes the run a dry
    // one.
    records::TestRecorder recorder;

    // Names pass through the same lookup by kind as configured ones, so aliases such as "pg" work
    // and an unknown name selects nothing. Passing `store` keeps the process-wide event history
    // out of the tests.
    SinkNode node(std::vector<std::string> names, std::optional<std::string> on_error = std::nullopt) const {
        return SinkNode("s", sinks::sink_kind_flags(names), sink_on_error(on_error), targets, store);
    }
    // Runs one record through the node and returns its outcome; an exception thrown by `process`
    // comes out of `future.get()`. With `with_ack` the frame carries an acknowledgement, whose
    // receiver is kept in this scope so that it lives until the node has answered.
    NodeOutcome run(const SinkNode& node, json record, bool with_ack = false) {
        Frame frame = Frame::make(std::move(record), "press", "m1");
        std::optional<core::AckReceiver> receiver;
        if (with_ack) {
            auto [ack, rx] = core::Ack::create();
            frame.ack = std::move(ack);
            receiver.emplace(std::move(rx));
        }
        // A context that ran out of work stays stopped. Without the restart, a second `run` on the
        // same bench would return at once and `future.get()` would wait forever.
        io.restart();
        auto future = asio::co_spawn(io, node.process(std::move(frame), ctx), asio::use_future);
        io.run();
        return future.get();
    }
};

// "drop", "fail: <message>" or "retry: <message>", then the step's trace
// entry as "| <status> <message>".
std::string describe(const NodeOutcome& outcome) {
    const std::vector<records::TraceEntry>* trace = nullptr;
    std::string head;
    if (auto* d = std::get_if<records::outcome::Drop>(&outcome)) {
        head = "drop";
        trace = &d->trace;
    } else if (auto* f = std::get_if<records::outcome::Fail>(&outcome)) {
        head = "fail: " + f->message;
        trace = &f->trace;
    } else if (auto* r = std::get_if<records::outcome::Retry>(&outcome)) {
        head = "retry: " + r->message;
        trace = &r->trace;
    } else {
        // Matches no expected text, so a sink node that passed a record on would fail the
        // comparison.
        return "forwarded";
    }
    // Exactly one entry is expected for the step; any other count goes into the text and shows up
    // as a mismatch.
    if (trace->size() != 1) return head + " | " + std::to_string(trace->size()) + " trace entries";
    const auto& step = trace->front();
    EXPECT_EQ(step.node_id, "s");
    EXPECT_EQ(step.kind, "sink");
    EXPECT_EQ(step.port, "out");
    // Indexed by the status's numeric value, so the words must stay in the order of `TraceStatus`.
    const std::array<const char*, 4> words{"ok", "drop", "fail", "timeout"};
    return fmt::format("{} | {} {}", head, words[step.status.value], step.message.value_or("-"));
}

TEST(SinkNode, MachineRecordsSettleByWhatTheTargetsDid) {
    struct Case {
        std::string_view name;
        std::vector<std::string> sinks;
        SinkDelivered answer;
        std::string outcome;
    };
    // One failure that may pass is enough to retry the whole record; only when each failure is
    // permanent does it fail. The unconfigured targets are listed in kind order, "push, mqtt",
    // though the node names them the other way round. "nowhere" is no known target, so the
    // selection is empty and the message differs.
    const Case cases[] = {
        {"every target took it", {"push", "storage"}, {}, "drop | ok -"},
        {"failed targets are retried, in the delivery's order",
         {"push", "storage"},
         {{{"storage", "disk full"}, {"push", "push queue full"}}, false},
         "retry: storage: disk full; push: push queue full | fail storage: disk full; push: push queue full"},
        {"a record every failed target refuses for good fails instead of looping",
         {"mqtt", "push"},
         {{{"mqtt", "record of 10300 bytes exceeds the MQTT packet limit of 10240 bytes", true}}, false},
         "fail: mqtt: record of 10300 bytes exceeds the MQTT packet limit of 10240 bytes | fail mqtt: record of "
         "10300 bytes exceeds the MQTT packet limit of 10240 bytes"},
        {"a passing failure beside a permanent one is retried",
         {"mqtt", "postgres"},
         {{{"mqtt", "record too large", true}, {"postgres", "backlog full"}}, false},
         "retry: mqtt: record too large; postgres: backlog full | fail mqtt: record too large; postgres: backlog "
         "full"},
        {"only unconfigured targets",
         {"mqtt", "push"},
         {{}, true},
         "fail: no sink target took the record: push, mqtt not configured | fail no sink target took the record: "
         "push, mqtt not configured"},
        {"no target selected",
         {"nowhere"},
         {{}, true},
         "fail: no sink target selected; the record was not delivered | fail no sink target selected; the record "
         "was not delivered"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Bench bench;
        bench.targets->answer = c.answer;
        EXPECT_EQ(describe(bench.run(bench.node(c.sinks), kReading)), c.outcome);
    }
}

// Both shapes of a reading reach the targets read: the canonical one and
// the flat parameter shape, which its own reader takes once the canonical
// read has refused it.
TEST(SinkNode, ReadingsOfEitherShapeAreDelivered) {
    // The expected machine "A1" comes from `asset.id` and differs from the "m1" that `Bench::run`
    // gives each frame, so the check shows which one was delivered.
    const json flat_reading = json::parse(R"({"asset": {"id": "A1", "name": "Press"}, "source": "mqtt",
      "timestamp": "2024-05-01T08:00:00Z", "parameters": [{"name": "temp", "unit": "C", "value": 21.5}]})");
    const struct {
        const char* name;
        json record;
        std::string machine;
    } cases[] = {{"canonical", kReading, "m1"}, {"flat", flat_reading, "A1"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Bench bench;
        EXPECT_EQ(describe(bench.run(bench.node({"push"}), c.record)), "drop | ok -");
        EXPECT_EQ(bench.targets->machines, std::vector<std::string>{c.machine});
    }
}

TEST(SinkNode, DeliversUnderTheSinkTimeLimitAndAwaitsTheStoreOnlyForAcknowledgedFrames) {
    Bench bench;
    bench.ctx.limits.sink_timeout_ms = 1234;
    // The names are trimmed and matched without regard to case, and an alias turns into its kind:
    // " WebSocket" becomes hub and "pg " becomes postgres.
    const auto node = bench.node({" WebSocket", "pg "});
    bench.run(node, kReading);
    bench.run(node, kReading, true);
    EXPECT_EQ(bench.targets->calls, (std::vector<std::string>{"press hub,postgres 1234ms await_store=false",
                                                              "press hub,postgres 1234ms await_store=true"}));
}

// The node answers as soon as the targets took the record; a target that
// confirms later holds a part of the record's acknowledgement, so the
// record is settled only when that part is.
TEST(SinkNode, AnswersAtOnceWhileATargetHoldsAPartOfTheAcknowledgement) {
    Bench bench;
    bench.targets->keep_part = true;
    // As the engine runs a step: the record's acknowledgement is lent
    // through the step context, not carried by the frame.
    auto [ack, receiver] = core::Ack::create();
    // The acknowledgement is borrowed by pointer, so it must outlive the run.
    bench.ctx.record_ack = &ack;
    EXPECT_EQ(describe(bench.run(bench.node({"postgres"}), kReading)), "drop | ok -");
    // `await_store` is true although the frame carries no acknowledgement: one lent through the
    // context counts as well. 5000 ms is the limit in force when a test sets none.
    EXPECT_EQ(bench.targets->calls, std::vector<std::string>{"press postgres 5000ms await_store=true"});
    ASSERT_EQ(bench.targets->kept.size(), 1u);
    // The engine settles its part for the finished step; the target's part
    // still holds the record open.
    ack.settle(core::AckOutcome::Done);
    // One of two parts is settled, so there is no verdict yet; the second settlement below brings
    // it.
    EXPECT_FALSE(receiver.try_get());
    bench.targets->kept[0].settle(core::AckOutcome::Done);
    const auto verdict = receiver.try_get();
    ASSERT_TRUE(verdict);
    EXPECT_EQ(verdict->outcome, core::AckOutcome::Done);
}

// Neither an array, a text nor a broken envelope can go to a target, so `on_error` alone decides.
// An unknown word dead-letters like a missing one; "fail" gives the bare reason, without the
// "invalid frame" wording and without a dead-letter effect.
TEST(SinkNode, UndeliverableRecordsEndByOnError) {
    const std::string why = "value is not valid CanonicalMachineData: ";
    struct Case {
        std::optional<std::string> on_error;
        json record;
        std::string outcome_prefix;
        bool dead_letter_effect;
    };
    // The blank `event_id` of two spaces and the one of 257 characters lie just outside the
    // allowed 1 to 256.
    const Case cases[] = {
        {std::nullopt, json::array({1}), "fail: invalid frame dead-lettered: " + why, true},
        {"anything else", json("text"), "fail: invalid frame dead-lettered: " + why, true},
        {" DROP ", json::array({1}), "drop | drop invalid frame dropped: " + why, false},
        {"fail", json::array({1}), "fail: " + why, false},
        {std::nullopt, event_record({{"source", nullptr}}),
         "fail: invalid frame dead-lettered: not a valid business-event envelope: missing field `source`", true},
        {"fail", event_record({{"event_id", "  "}}), "fail: `event_id` must be 1-256 characters", false},
        {"fail", event_record({{"event_id", std::string(257, 'x')}}), "fail: `event_id` must be 1-256 characters",
         false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.record.dump() + " " + c.on_error.value_or("(none)"));
        Bench bench;
        // The recorder is how a dead letter becomes visible here: it is noted as a sink effect
        // with its error.
        bench.ctx.recorder = &bench.recorder;
        const auto outcome = describe(bench.run(bench.node({"hub", "storage"}, c.on_error), c.record));
        // Only the start is compared, because the reader's own message may follow it.
        EXPECT_EQ(outcome.rfind(c.outcome_prefix, 0), 0u) << outcome;
        const auto effects = bench.recorder.sink_effects();
        ASSERT_EQ(effects.size(), c.dead_letter_effect ? 1u : 0u);
        if (c.dead_letter_effect) {
            EXPECT_EQ(effects[0].sink, "sink");
            EXPECT_EQ(effects[0].record.at("dead_letter"), true);
            // "fail: invalid frame dead-lettered: " is 35 characters long, so the recorded error
            // must be the very text that follows it in the outcome.
            EXPECT_EQ(outcome.find(effects[0].record.at("error").get<std::string>()), 35u) << outcome;
        }
        EXPECT_TRUE(bench.targets->calls.empty());
        EXPECT_TRUE(bench.store->stored().empty());
    }
}

TEST(SinkNode, DryRunsRecordWhatWouldBeDelivered) {
    Bench bench;
    bench.ctx.recorder = &bench.recorder;
    // Targets are listed in kind order, so "pg", "websocket" reads as "hub, postgres".
    EXPECT_EQ(describe(bench.run(bench.node({"pg", "websocket"}), kReading)),
              "drop | ok dry run: would deliver to hub, postgres");
    EXPECT_EQ(describe(bench.run(bench.node({"storage", "hub"}), event_record())),
              "drop | ok dry run: would deliver event order.shipped to hub, storage");
    // Both runs share the recorder, so the effects stand in the order of the runs: the reading
    // first, then the event.
    const auto effects = bench.recorder.sink_effects();
    ASSERT_EQ(effects.size(), 2u);
    EXPECT_EQ(effects[0].node_id, "s");
    // The key tells the two apart: a reading is recorded under `record`, an envelope under
    // `event`, each unchanged.
    EXPECT_EQ(effects[0].record, (json{{"would_deliver_to", {"hub", "postgres"}}, {"record", kReading}}));
    EXPECT_EQ(effects[1].record, (json{{"would_deliver_to", {"hub", "storage"}}, {"event", event_record()}}));
    EXPECT_TRUE(bench.targets->calls.empty());
    EXPECT_TRUE(bench.targets->published.empty());
    EXPECT_TRUE(bench.store->stored().empty());
}

TEST(SinkNode, BusinessEventsGoOnlyToTheHistoryAndTheLiveFeed) {
    const std::string tail =
        ": only `storage` (event history) and `hub` (live feed) carry business events; use an http node to deliver to "
        "another system";
    struct Case {
        std::vector<std::string> sinks;
        std::string outcome;
        std::size_t published;
        std::size_t stored;
    };
    // A single unsuitable target refuses the event as a whole: with "storage" and "push" nothing
    // is stored, although storage alone would have taken it. An empty selection is refused the
    // same way and shown as "(none)".
    const Case cases[] = {
        {{"hub", "storage"}, "drop | ok -", 1, 1},
        {{"storage"}, "drop | ok -", 0, 1},
        {{"ws"}, "drop | ok -", 1, 0},
        {{"storage", "push"}, "fail: event 'order.shipped' (ev-1) cannot go to sink push, storage" + tail, 0, 0},
        {{"nowhere"}, "fail: event 'order.shipped' (ev-1) cannot go to sink (none)" + tail, 0, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(fmt::format("{}", fmt::join(c.sinks, ",")));
        Bench bench;
        const auto outcome = describe(bench.run(bench.node(c.sinks), event_record()));
        // Only the part before " | " is compared, leaving the trace entry out. The expected
        // failures have no such mark; `find` then gives npos and `substr` keeps the full text.
        EXPECT_EQ(outcome.substr(0, outcome.find(" | ")), c.outcome.substr(0, c.outcome.find(" | ")));
        ASSERT_EQ(bench.targets->published.size(), c.published);
        if (c.published) EXPECT_EQ(bench.targets->published[0], event_record());
        EXPECT_EQ(bench.store->stored().size(), c.stored);
        EXPECT_TRUE(bench.targets->calls.empty());
    }
}

TEST(SinkNode, ARedeliveredEventIsStoredOnce) {
    Bench bench;
    const auto node = bench.node({"storage"});
    EXPECT_EQ(describe(bench.run(node, event_record())), "drop | ok -");
    // Same `event_id`, other data: the node still reports success, so the sender is not made to
    // retry, but the first version stays, with order 7 and not 8.
    EXPECT_EQ(describe(bench.run(node, event_record({{"data", {{"order", 8}}}}))), "drop | ok -");
    const auto stored = bench.store->stored();
    ASSERT_EQ(stored.size(), 1u);
    EXPECT_EQ(stored[0].at("data"), (json{{"order", 7}}));
}

TEST(SinkNode, EventHistoryFailuresAreRetried) {
    // A failure that comes at once has a limit no stalled machine reaches
    // before the insert's thread has run.
    struct Case {
        std::string_view name;
        std::chrono::milliseconds delay;
        bool throws;
        bool refuse;
        std::uint64_t limit_ms;
        std::string message;
    };
    // In the first case the insert sleeps 300 ms against a limit of 50 ms, so the wait ends first.
    // In the others the insert ends by itself, and its message reaches the outcome with the cause
    // appended, as in "database is locked: SQLITE_BUSY".
    const Case cases[] = {
        {"slower than the limit", std::chrono::milliseconds(300), false, false, 50,
         "storage: event history insert timed out after 50ms"},
        {"the job ends abnormally", {}, true, false, 30000, "storage: event history task failed: disk gone"},
        {"the insert fails", {}, false, true, 30000,
         "storage: event history insert failed: database is locked: SQLITE_BUSY"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Bench bench;
        // Run inline, the slow insert would hold up the very thread that has to notice the time
        // limit.
        bench.targets->threaded = true;
        bench.ctx.limits.sink_timeout_ms = c.limit_ms;
        bench.store->delay = c.delay;
        bench.store->throws = c.throws;
        bench.store->refuse = c.refuse;
        EXPECT_EQ(describe(bench.run(bench.node({"storage", "hub"}), event_record())),
                  fmt::format("retry: {} | fail {}", c.message, c.message));
        // The live feed got the event before the history refused it.
        EXPECT_EQ(bench.targets->published.size(), 1u);
        // Joins the insert's thread; without it the count below could be read before the late
        // insert is done.
        bench.targets->threads.clear();
        // An insert that outlived the limit still completes.
        EXPECT_EQ(bench.store->stored().size(), c.delay.count() > 0 ? 1u : 0u);
    }
}

// A push sink that answers from another thread a moment later, as the push
// writer does once its queue has stored the record.
class LateAnsweringSink final : public sinks::Sink {
public:
    sinks::SinkKind kind() const override { return sinks::SinkKind::push; }
    asio::awaitable<sinks::SinkOutcome> deliver(sinks::SinkRecord in) override {
        // Shared with the answering thread, so the channel exists until both sides are done with
        // it.
        auto answer = std::make_shared<sinks::OutcomeChannel>(co_await asio::this_coro::executor);
        answering_ = std::jthread([answer] {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            answer->complete({"push", "ok", std::nullopt});
        });
        // The wait is bounded by the time limit the node passed on, which is what the huge limits
        // below put to the test.
        co_return co_await answer->wait(in.timeout, "push");
    }

private:
    // Joined on destruction, so the thread does not outlive the sink.
    std::jthread answering_;
};

// A sink timeout of centuries, or "no limit", still waits for an answer that
// takes a moment: the sinks' own wait and the event history's alike.
TEST(SinkNode, AHugeSinkTimeoutWaitsForALateAnswer) {
    // Each value breaks plain time arithmetic in its own way. 2^63 is one more than a signed
    // 64-bit count can hold. 10'000'000'000'000 ms, about 317 years, does fit, but as nanoseconds
    // it is 10^19, above the signed limit of about 9.2 * 10^18. A limit that wrapped round would
    // expire at once and turn the late answer into a timeout.
    const std::uint64_t limits[] = {UINT64_MAX, std::uint64_t{1} << 63, 10'000'000'000'000};
    for (const std::uint64_t limit_ms : limits) {
        SCOPED_TRACE(limit_ms);
        Bench bench;
        bench.ctx.limits.sink_timeout_ms = limit_ms;
        // Uses the real `SinkSet` and `SinkSetTargets` in place of the fake, because the wait
        // under test is the one in the sinks' delivery.
        auto set = std::make_shared<sinks::SinkSet>();
        set->add(std::make_shared<LateAnsweringSink>());
        const std::vector<std::string> push{"push"};
        const SinkNode pushing("s", sinks::sink_kind_flags(push), sink_on_error(std::nullopt),
                               std::make_shared<SinkSetTargets>(set), bench.store);
        EXPECT_EQ(describe(bench.run(pushing, kReading)), "drop | ok -");

        // The second half tests the node's own wait for the event history, with an insert that
        // answers from another thread after 20 ms.
        bench.targets->threaded = true;
        bench.store->delay = std::chrono::milliseconds(20);
        EXPECT_EQ(describe(bench.run(bench.node({"storage"}), event_record())), "drop | ok -");
        bench.targets->threads.clear();
    }
}

TEST(SinkNode, UntracedFramesCollectNoStep) {
    Bench bench;
    // Built by hand because `Bench::run` makes its own frame and offers no way to clear `traced`.
    Frame frame = Frame::make(kReading, "press", "m1");
    frame.traced = false;
    asio::io_context io;
    const auto node = bench.node({"hub"});
    auto future = asio::co_spawn(io, node.process(std::move(frame), bench.ctx), asio::use_future);
    io.run();
    const auto outcome = future.get();
    ASSERT_TRUE(std::holds_alternative<records::outcome::Drop>(outcome));
    // The outcome is the same as for a traced frame; only the trace entry is missing, which is
    // also why `describe` cannot be used here.
    EXPECT_TRUE(std::get<records::outcome::Drop>(outcome).trace.empty());
}

}  // namespace
}  // namespace kelm::pipeline::nodes::sink
