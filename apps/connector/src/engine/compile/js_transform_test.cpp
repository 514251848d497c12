// The JavaScript transform node as the engine runs it: routes compiled with
// the kinds and script pools of this build, one record each through the real
// invocation run, judged by its trace, its verdict and its output.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "core/instant.hpp"
#include "engine/compile/build_pipeline.hpp"
#include "engine/executor/invocation_test_support.hpp"
#include "engine/pipelines/pipeline_test_support.hpp"
#include "sandbox/sandbox_test_support.hpp"

namespace kelm::pipeline::compile::js_transform_test {
namespace {

using executor::testing::run_captured;
using executor::testing::run_record;
using executor::testing::RunOptions;
using executor::testing::RunResult;
using executor::testing::step_of;
using executor::testing::steps_of;
using executor::testing::verdict_of;
using executor::testing::with_stats;
using nlohmann::json;
using pipeline::testing::edge;
using pipeline::testing::node;
using pipeline::testing::pipeline;
using sandbox::testing::js_worker_threads;
using sandbox::testing::wait_for_js_workers;
using Steps = std::vector<std::string>;

const json kReading = json::parse(R"({"source": "press", "timestamp": "2024-05-01T10:00:00Z",
  "machine": {"id": "m1"}, "status": {"state": "running"}, "metadata": {"temp": 81}})");

using Compiled = std::shared_ptr<const executor::CompiledPipeline>;

Compiled compiled(PipelineSpec spec, const CompileLimits& limits = {}) {
    auto built = build_pipeline(std::move(spec), limits, default_node_builders());
    EXPECT_TRUE(built) << (built ? "" : built.error().fmt());
    if (!built) return nullptr;
    return Compiled(std::move(*built));
}

// src -> t (JavaScript transform) -> done
Compiled js_route(const std::string& script, const std::string& on_error = "passthrough",
                  const CompileLimits& limits = {}) {
    return compiled(
        pipeline("src",
                 {node("pass", "src"), node("transform", "t", {{"script_inline", script}, {"on_error", on_error}}),
                  node("pass", "done")},
                 {edge("src", "t"), edge("t", "done")}),
        limits);
}

// For the cases that are not about time: the default 100 ms covers a call
// on a busy machine's sanitizer build, but not always its first, which
// builds the thread's engine.
CompileLimits untimed() {
    CompileLimits limits;
    limits.js_timeout_ms = 10000;
    return limits;
}

json output_of(const RunResult& r) {
    return r.verdict && r.verdict->output ? *r.verdict->output : json();
}

class JsTransform : public ::testing::Test {
protected:
    // No pool of an earlier test is still running.
    void SetUp() override { wait_for_js_workers(0); }
};

TEST_F(JsTransform, TheScriptsValueReplacesTheRecord) {
    json hooked = kReading;
    hooked["_hook"] = {{"path", "/in"}};
    const auto route = js_route("function transform(r, ctx) { return { seen: r, ctx: ctx }; }", "fail", untimed());
    ASSERT_TRUE(route);
    const auto r = run_captured(route, hooked);
    EXPECT_EQ(steps_of(r.trace), (Steps{"src:out:ok", "t:out:ok", "done:out:ok"}));
    EXPECT_EQ(verdict_of(r), "done");
    EXPECT_FALSE(step_of(r, "t")->message);
    const auto out = output_of(r);
    // The script sees the whole record, reserved keys included, and where
    // and when it came from.
    EXPECT_EQ(out["seen"], hooked);
    EXPECT_EQ(out["ctx"]["source"], "modbus");
    EXPECT_EQ(out["ctx"]["machineId"], "press-1");
    ASSERT_TRUE(out["ctx"]["timestamp"].is_string());
    // RFC 3339 in UTC with no fraction or one of 3, 6 or 9 digits.
    const auto ts = out["ctx"]["timestamp"].get<std::string>();
    EXPECT_TRUE(core::parse_rfc3339_strict(ts)) << ts;
    EXPECT_TRUE(ts.ends_with("Z") && ts[10] == 'T') << ts;
    EXPECT_TRUE(ts.size() == 20 || ts.size() == 24 || ts.size() == 27 || ts.size() == 30) << ts;

    // Whatever the script returns goes on as it is; a reserved key stays
    // only when the script keeps it.
    const struct {
        const char* script;
        json want;
    } cases[] = {
        {"function transform(r) { r.metadata.hot = r.metadata.temp > 80; return r; }",
         [&] {
             json j = hooked;
             j["metadata"]["hot"] = true;
             return j;
         }()},
        {"function transform(r) { return { temp: r.metadata.temp }; }", {{"temp", 81}}},
        {"function transform(r) { return [1, 'two']; }", json::array({1, "two"})},
        {"function transform(r) { return 5; }", 5},
    };
    for (const auto& c : cases) {
        const auto changed = run_captured(js_route(c.script, "passthrough", untimed()), hooked);
        EXPECT_EQ(steps_of(changed.trace), (Steps{"src:out:ok", "t:out:ok", "done:out:ok"})) << c.script;
        EXPECT_EQ(output_of(changed), c.want) << c.script;
    }
}

TEST_F(JsTransform, NullOrUndefinedEndsTheRecordWhateverOnErrorSays) {
    for (const char* script : {"function transform(r) { return null; }", "function transform(r) { }"}) {
        for (const char* on_error : {"passthrough", "drop", "fail"}) {
            const auto r = run_captured(js_route(script, on_error, untimed()), kReading);
            EXPECT_EQ(steps_of(r.trace), (Steps{"src:out:ok", "t:out:drop"})) << script << " / " << on_error;
            ASSERT_NE(step_of(r, "t"), nullptr);
            EXPECT_FALSE(step_of(r, "t")->message) << script;
            EXPECT_EQ(verdict_of(r), "done") << script << " / " << on_error;
        }
    }
}

TEST_F(JsTransform, AFailingScriptFollowsOnError) {
    const std::string thrown = "Error: bad reading 81";
    const std::string not_json = "transform returned a non-serializable value";
    const struct {
        const char* on_error;
        const char* script;
        std::string error;
        Steps steps;
        std::string message;
        std::string verdict;
    } cases[] = {
        {"passthrough",
         "function transform(r) { throw new Error('bad reading ' + r.metadata.temp); }",
         thrown,
         {"src:out:ok", "t:out:fail", "done:out:ok"},
         thrown + " (on_error=passthrough: original frame forwarded)",
         "done"},
        {"skip",
         "function transform(r) { return function () {}; }",
         not_json,
         {"src:out:ok", "t:out:fail", "done:out:ok"},
         not_json + " (on_error=passthrough: original frame forwarded)",
         "done"},
        {" Drop",
         "function transform(r) { throw new Error('bad reading ' + r.metadata.temp); }",
         thrown,
         {"src:out:ok", "t:out:drop"},
         thrown + " (on_error=drop)",
         "done"},
        {"FAIL ",
         "function transform(r) { throw new Error('bad reading ' + r.metadata.temp); }",
         thrown,
         {"src:out:ok", "t:out:fail"},
         thrown,
         "failed: t: " + thrown},
    };
    for (const auto& c : cases) {
        const auto r = run_captured(js_route(c.script, c.on_error, untimed()), kReading);
        EXPECT_EQ(steps_of(r.trace), c.steps) << c.on_error;
        const auto* own = step_of(r, "t");
        ASSERT_NE(own, nullptr);
        EXPECT_EQ(own->kind, "transform");
        EXPECT_EQ(own->message, c.message) << c.on_error;
        EXPECT_EQ(verdict_of(r), c.verdict) << c.on_error;
        // Passed through, the record is the one that reached the node.
        if (c.steps.back() == "done:out:ok") {
            EXPECT_EQ(output_of(r), kReading) << c.on_error;
        }
    }
}

// A runaway record fails alone: the worker drops its sandbox and the next
// record runs in a fresh one, on the same pool.
TEST_F(JsTransform, ATimedOutScriptFailsItsRecordAndTheWorkerRecovers) {
    CompileLimits limits;
    limits.js_timeout_ms = 200;
    const auto route =
        js_route("let count = 0; function transform(r) { count += 1; if (r.loop) while (true) {} return { count }; }",
                 "fail", limits);
    ASSERT_TRUE(route);
    EXPECT_EQ(output_of(run_captured(route, json::object())), json({{"count", 1}}));
    EXPECT_EQ(output_of(run_captured(route, json::object())), json({{"count", 2}}));
    const auto stuck = run_captured(route, {{"loop", true}});
    EXPECT_EQ(steps_of(stuck.trace), (Steps{"src:out:ok", "t:out:fail"}));
    EXPECT_EQ(verdict_of(stuck), "failed: t: script timed out after 200ms");
    // Globals of the dropped sandbox are gone.
    const auto after = run_captured(route, json::object());
    EXPECT_EQ(verdict_of(after), "done");
    EXPECT_EQ(output_of(after), json({{"count", 1}}));
}

// Nodes with the same script text and limits share one pool of four
// threads, in one route, across routes and across deploys of the same flow;
// another text or limit gets a pool of its own, which ends with its routes.
TEST_F(JsTransform, NodesWithTheSameScriptAndLimitsShareOnePool) {
    const std::string script = "function transform(r) { r.n = (r.n || 0) + 1; return r; }";
    const auto two_nodes =
        compiled(pipeline("src",
                          {node("pass", "src"), node("transform", "a", {{"script_inline", script}}),
                           node("transform", "b", {{"script_inline", script}}), node("pass", "done")},
                          {edge("src", "a"), edge("a", "b"), edge("b", "done")}));
    ASSERT_TRUE(two_nodes);
    EXPECT_EQ(output_of(run_captured(two_nodes, json::object())), json({{"n", 2}}));
    wait_for_js_workers(4);
    EXPECT_EQ(js_worker_threads(), 4);

    auto redeployed = js_route(script);
    ASSERT_TRUE(redeployed);
    EXPECT_EQ(output_of(run_captured(redeployed, json::object())), json({{"n", 1}}));
    EXPECT_EQ(js_worker_threads(), 4);

    CompileLimits other_limit;
    other_limit.js_heap_mb = 9;
    auto other_text = js_route(script + " ");
    auto other_heap = js_route(script, "passthrough", other_limit);
    ASSERT_TRUE(other_text && other_heap);
    wait_for_js_workers(12);
    EXPECT_EQ(js_worker_threads(), 12);
    other_text.reset();
    other_heap.reset();
    wait_for_js_workers(4);
    EXPECT_EQ(js_worker_threads(), 4);
}

// A deploy after a worker lost its sandbox finds the running pool and works;
// one after every route let go of the pool starts a fresh one that works.
TEST_F(JsTransform, ARedeployAfterADeadWorkerWorks) {
    CompileLimits limits;
    limits.js_timeout_ms = 200;
    const std::string script =
        "let count = 0; function transform(r) { count += 1; if (r.loop) while (true) {} return { count }; }";
    auto first = js_route(script, "fail", limits);
    ASSERT_TRUE(first);
    EXPECT_EQ(verdict_of(run_captured(first, {{"loop", true}})), "failed: t: script timed out after 200ms");
    wait_for_js_workers(4);

    auto second = js_route(script, "fail", limits);
    ASSERT_TRUE(second);
    first.reset();
    EXPECT_EQ(output_of(run_captured(second, json::object())), json({{"count", 1}}));
    EXPECT_EQ(js_worker_threads(), 4);

    second.reset();
    wait_for_js_workers(0);
    EXPECT_EQ(js_worker_threads(), 0);
    auto third = js_route(script, "fail", limits);
    ASSERT_TRUE(third);
    EXPECT_EQ(output_of(run_captured(third, json::object())), json({{"count", 1}}));
    wait_for_js_workers(4);
    EXPECT_EQ(js_worker_threads(), 4);
}

}  // namespace
}  // namespace kelm::pipeline::compile::js_transform_test
