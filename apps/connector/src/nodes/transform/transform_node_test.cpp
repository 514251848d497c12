// What the transform node tells the engine about failures it absorbs: the
// error slot and the alert of its handle, and the warning it logs.
#include "nodes/transform/transform_node.hpp"

#include <chrono>
#include <exception>
#include <optional>

#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <nlohmann/json.hpp>

#include "core/log_capture_test_support.hpp"
#include "core/machine_record.hpp"
#include "flow/records/records_test_support.hpp"
#include "sandbox/sandbox_test_support.hpp"

namespace kelm::pipeline::nodes::transform {
namespace {

using nlohmann::json;

using records::testing::HandleDouble;

// `on_lane` runs a script on this thread, as a lane does.
records::NodeOutcome run_frame(const TransformNode& node, records::Frame frame, bool on_lane = false) {
    // process() takes `ctx` by reference and reads the node's members, so both must outlive the
    // coroutine. io.run() returns only after the completion handler has filled `result`, before
    // these locals go away.
    boost::asio::io_context io;
    records::StepContext ctx;
    ctx.on_lane = on_lane;
    ctx.deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    std::optional<records::NodeOutcome> result;
    boost::asio::co_spawn(io, node.process(std::move(frame), ctx),
                          [&](std::exception_ptr, records::NodeOutcome out) { result = std::move(out); });
    io.run();
    EXPECT_TRUE(result);
    return result ? std::move(*result) : records::NodeOutcome{};
}

// The frame's source and machine id differ from the `s` and `m1` inside kReading, so a report
// naming `modbus press-1` shows that script_failed takes them from the frame and not from the
// record.
records::NodeOutcome run_step(const TransformNode& node, json value) {
    return run_frame(node, records::Frame::make(std::move(value), "modbus", "press-1"));
}

// A node whose program compiles but fails on a record: the state `hot` is refused only when the
// program runs, so process() gets the error from run_program and hands it to script_failed.
TransformNode node_with(TransformOnError on_error) {
    auto program = dsl::dsl_compile("set status.state = \"hot\"");
    EXPECT_TRUE(program);
    return TransformNode("t", std::move(*program), on_error);
}

const json kReading = json::parse(R"({"source": "s", "timestamp": "2024-05-01T10:00:00Z",
  "machine": {"id": "m1"}, "status": {"state": "idle"}})");

TEST(TransformNodeHandle, AbsorbedFailuresReachTheErrorSlotAndTheAlert) {
    const struct {
        TransformOnError on_error;
        // Position in the NodeOutcome variant: 0 is Continue, 2 is Drop, 3 is Fail.
        std::size_t outcome_index;
        std::vector<std::string> reports;
        std::vector<std::string> log;
    } cases[] = {
        {TransformOnError::passthrough,
         0,
         {"passthrough t transform modbus press-1 invalid machine state `hot`"},
         {"warning: transform 't' failed (invalid machine state `hot`); passing the original frame through"}},
        {TransformOnError::drop,
         2,
         {"drop t transform modbus press-1 invalid machine state `hot`"},
         {"warning: transform 't' failed (invalid machine state `hot`); dropping the frame"}},
        // A failed record is the engine's to count and report.
        {TransformOnError::fail, 3, {}, {}},
    };
    for (const auto& c : cases) {
        auto node = node_with(c.on_error);
        auto handle = std::make_shared<HandleDouble>();
        node.attach(handle);
        // A new capture for each case keeps one case's lines out of the next. Its name must be the
        // one transform_log() uses, or the warnings would be missed.
        core::test_support::LogCapture log("kelm_loom::pipeline::transform");
        const auto out = run_step(node, kReading);
        EXPECT_EQ(out.index(), c.outcome_index);
        EXPECT_EQ(handle->reports, c.reports);
        EXPECT_EQ(handle->errors.size(), c.reports.size());
        // The slot gets the bare error; the `(on_error=...)` suffix goes only into the trace. The
        // fail case leaves the list empty, so the index needs the guard.
        if (!handle->errors.empty()) EXPECT_EQ(handle->errors[0], "invalid machine state `hot`");
        EXPECT_EQ(log.lines(), c.log);
    }
}

TEST(TransformNodeHandle, WithoutAHandleOnlyTheLogTells) {
    auto node = node_with(TransformOnError::passthrough);
    core::test_support::LogCapture log("kelm_loom::pipeline::transform");
    const auto out = run_step(node, kReading);
    const auto* cont = std::get_if<records::outcome::Continue>(&out);
    ASSERT_NE(cont, nullptr);
    // process() replaces the frame's value only after a success, so the forwarded frame still
    // holds the reading as it came in, state `idle` included.
    EXPECT_EQ(cont->frames[0].value.get(), kReading);
    EXPECT_EQ(log.lines().size(), 1u);
}

// A DSL program's record goes on in its typed form, which reads as the JSON
// value written from it; reserved keys of the input need that value.
TEST(TransformNodeRecord, TheProgramsRecordGoesOnTyped) {
    auto program = dsl::dsl_compile("set metadata.site = \"plant-1\"");
    ASSERT_TRUE(program);
    const TransformNode node("p", std::move(*program), TransformOnError::fail);
    auto want = core::CanonicalMachineData::deserialize_value(kReading);
    ASSERT_TRUE(want);
    want->metadata["site"] = "plant-1";

    auto out = run_step(node, kReading);
    auto* cont = std::get_if<records::outcome::Continue>(&out);
    ASSERT_NE(cont, nullptr);
    const auto& value = cont->frames[0].value;
    // Checked before get() below asks for the JSON value: a non-null pending record shows that the
    // node itself did not need one.
    ASSERT_NE(value.pending_record(), nullptr);
    EXPECT_EQ(*value.pending_record(), *want);
    EXPECT_EQ(value.get(), core::record_to_json_value(*want));

    auto hooked = kReading;
    hooked["_hook"] = {{"id", 1}};
    // `value` above refers into the frames of the first outcome, so it must not be used once `out`
    // is assigned; `cont` is fetched again for the same reason.
    out = run_step(node, hooked);
    cont = std::get_if<records::outcome::Continue>(&out);
    ASSERT_NE(cont, nullptr);
    EXPECT_EQ(cont->frames[0].value.pending_record(), nullptr);
    auto with_hook = core::record_to_json_value(*want);
    with_hook["_hook"] = {{"id", 1}};
    EXPECT_EQ(cont->frames[0].value.get(), with_hook);
}

// On a lane, a script given a record still in its typed form answers what it
// answers for that record's JSON value.
TEST(TransformNodeRecord, AScriptOnALaneSeesATypedRecordAsItsJsonValue) {
    // d() writes out what a plain JSON comparison would lose: key order, property flags, the
    // prototype and the sign of zero. An object {a: -0, b: "x"} becomes {"a"=-0,"b"=string:"x"},
    // and a property that is not writable, enumerable and configurable gets a `!` before its `=`.
    constexpr auto kSeen = R"JS(
function d(v) {
  if (v === null) return "null";
  if (Array.isArray(v)) return "[" + v.map(d).join(",") + "]";
  if (typeof v === "object") {
    return "{" + Reflect.ownKeys(v).map(k => {
      const p = Object.getOwnPropertyDescriptor(v, k);
      return JSON.stringify(k) + (p.writable && p.enumerable && p.configurable ? "" : "!") + "=" + d(p.value);
    }).join(",") + "}" + (Object.getPrototypeOf(v) === Object.prototype ? "" : "!proto");
  }
  if (typeof v === "number") return Object.is(v, -0) ? "-0" : String(v);
  return typeof v + ":" + JSON.stringify(v);
}
function transform(r, ctx) { return {seen: d(r), ctx: d(ctx)}; })JS";
    auto pool = sandbox::JsWorkerPool::start(kSeen, 8, 5000);
    ASSERT_TRUE(pool) << pool.error().message;
    const TransformNode node("t", *pool, TransformOnError::fail);
    auto record = core::CanonicalMachineData::deserialize_value(json::parse(R"({"source":"bench",
      "timestamp":"2026-12-18T04:00:00.123456Z","machine":{"id":"M1","name":"Presse \u00e9"},
      "status":{"state":"alarm","alarmMessage":"door","alarmCode":"E1"},"quality":"good",
      "spindle":{"speed":1200.0,"load":-0.0},"axes":[{"name":"X","position":125.5,"unit":"mm"}],
      "valueQuality":{"spindle.speed":"bad"},"metadata":{"temp":21.5,"seq":"q-1","z":[1,{"b":null,"a":"x"}]}})"));
    ASSERT_TRUE(record) << record.error().message;
    // On a lane's thread, whose stack lets it run scripts itself.
    const auto answer = [&](records::SharedValue value, bool on_lane) {
        return sandbox::testing::on_thread<json>([&] {
            auto frame = records::Frame::make(json(), "bench", "M1");
            // The script returns `ctx` too, whose timestamp is formatted from frame.ts, so the
            // time must be the same in each run for the answers to compare equal.
            frame.ts = core::Instant{1766030400, 0};
            frame.value = std::move(value);
            auto out = run_frame(node, std::move(frame), on_lane);
            const auto* cont = std::get_if<records::outcome::Continue>(&out);
            EXPECT_NE(cont, nullptr);
            return cont ? cont->frames[0].value.get() : json();
        });
    };
    const auto from_value = answer(records::SharedValue(core::record_to_json_value(*record)), true);
    // The comparisons below would also hold if every route lost the sign of zero, so the baseline
    // is checked by itself: speed 1200.0 prints as 1200, load stays -0, and load comes first
    // because the JSON object keeps its keys sorted.
    EXPECT_NE(from_value.at("seen").get<std::string>().find(R"("load"=-0,"speed"=1200)"), std::string::npos)
        << from_value;
    EXPECT_EQ(answer(records::SharedValue(*record), true), from_value);
    // A pool worker gets the JSON value.
    EXPECT_EQ(answer(records::SharedValue(*record), false), from_value);
}

TEST(TransformNodeHandle, RunsAsTheEngineExpects) {
    const auto node = node_with(TransformOnError::fail);
    EXPECT_EQ(node.kind(), "transform");
    // TransformNode does not override the ports or the timeouts, so a changed default in
    // PipelineNode shows up here. `out` is also the port name the node writes into its trace
    // steps.
    EXPECT_EQ(node.ports(), std::vector<std::string>{"out"});
    EXPECT_FALSE(node.executor_timeout());
    EXPECT_FALSE(node.untimed());
    EXPECT_FALSE(node.timeout());
}

}  // namespace
}  // namespace kelm::pipeline::nodes::transform
