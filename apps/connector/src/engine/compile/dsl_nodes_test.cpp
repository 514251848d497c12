// The filter, branch and DSL transform nodes as the engine runs them: routes
// compiled with the kinds of this build, one record each through the real
// invocation run, judged by its trace, its verdict and its output.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "engine/compile/build_pipeline.hpp"
#include "engine/executor/invocation_test_support.hpp"
#include "engine/pipelines/pipeline_test_support.hpp"

namespace kelm::pipeline::compile {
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
using Steps = std::vector<std::string>;

// The machine reading most cases share. Its metadata.temp is 81, so `metadata.temp > 80` holds and
// `metadata.temp > 81` does not; changing the number moves the expected port or drop in several
// tables below.
const json kReading = json::parse(R"({"source": "press", "timestamp": "2024-05-01T10:00:00Z",
  "machine": {"id": "m1"}, "status": {"state": "running"}, "metadata": {"temp": 81}})");

// A refused spec is reported as a non-fatal failure and comes back as a null pointer, because the
// fatal ASSERT macros cannot be used in a function that returns a value. A caller that wants to
// stop there has to assert on the route itself.
std::shared_ptr<const executor::CompiledPipeline> compiled(PipelineSpec spec) {
    auto built = build_pipeline(std::move(spec), {}, default_node_builders());
    EXPECT_TRUE(built) << (built ? "" : built.error().fmt());
    if (!built) return nullptr;
    return std::shared_ptr<const executor::CompiledPipeline>(std::move(*built));
}

// src -> f (filter) -> done
std::shared_ptr<const executor::CompiledPipeline> filter_route(const std::string& when) {
    // The condition goes into the node as written, so a condition that does not compile shows up
    // as a build failure in compiled(), before any record runs.
    return compiled(pipeline("src", {node("pass", "src"), node("filter", "f", {{"when", when}}), node("pass", "done")},
                             {edge("src", "f"), edge("f", "done")}));
}

// Kept and dropped records both end with the verdict "done", so the trace is what tells them
// apart: a dropped record has no step for the done node.
TEST(FilterNode, KeepsOrDropsTheRecordUnchanged) {
    // A record without the fields of a machine reading. The condition that uses it finds `amount`
    // under metadata and reads `source` as "record", yet the output must still equal the record
    // without either addition.
    const json business = {{"_hook", {{"path", "/in"}}}, {"amount", 5}};
    // The constant conditions pin down what counts as true: false, 0 and the empty text drop the
    // record, while any wording in a text keeps it, even "no".
    const struct {
        const char* when;
        json record;
        // Trace entries read node:port:status, in the order the steps ran. The last entry also
        // decides whether the loop checks an output.
        Steps steps;
    } cases[] = {
        {"metadata.temp > 80", kReading, {"src:out:ok", "f:out:ok", "done:out:ok"}},
        {"metadata.temp > 81", kReading, {"src:out:ok", "f:out:drop"}},
        {"true", kReading, {"src:out:ok", "f:out:ok", "done:out:ok"}},
        {"false", kReading, {"src:out:ok", "f:out:drop"}},
        {"0", kReading, {"src:out:ok", "f:out:drop"}},
        {"\"\"", kReading, {"src:out:ok", "f:out:drop"}},
        {"\"no\"", kReading, {"src:out:ok", "f:out:ok", "done:out:ok"}},
        {"metadata.amount == 5 && source == \"record\"", business, {"src:out:ok", "f:out:ok", "done:out:ok"}},
        // A condition of several lines may also assign; the filter still
        // hands on the record as it came.
        {"true\nset metadata.temp = 0", kReading, {"src:out:ok", "f:out:ok", "done:out:ok"}},
    };
    for (const auto& c : cases) {
        const auto route = filter_route(c.when);
        ASSERT_TRUE(route) << c.when;
        const auto r = run_captured(route, c.record);
        EXPECT_EQ(steps_of(r.trace), c.steps) << c.when;
        EXPECT_EQ(verdict_of(r), "done") << c.when;
        // A record that was dropped has no output to compare. For the condition that sets
        // metadata.temp to 0, the comparison with the input proves that the assignment stayed
        // inside the filter: temp must still be 81.
        if (c.steps.back() == "done:out:ok") {
            ASSERT_TRUE(r.verdict && r.verdict->output) << c.when;
            EXPECT_EQ(*r.verdict->output, c.record) << c.when;
        }
        const auto* own = step_of(r, "f");
        ASSERT_NE(own, nullptr) << c.when;
        EXPECT_EQ(own->kind, "filter");
        // An ordinary drop leaves no message, unlike a transform that drops because its program
        // failed.
        EXPECT_FALSE(own->message) << c.when;
    }
}

// The condition `true` reads nothing from the record, yet an array and a text still fail, so the
// shape of the record is checked whatever the condition says. The last case shows that an
// assignment in a condition is checked too, although its result is thrown away.
TEST(FilterNode, FailsRecordsItCannotJudge) {
    const struct {
        const char* when;
        json record;
        std::string message;
    } cases[] = {
        {"true", json::array({1, 2}),
         "filter needs a JSON object record: invalid type: integer `1`, expected a sequence"},
        {"true", "text", "filter needs a JSON object record: invalid type: string \"text\", expected struct Telemetry"},
        {"metadata.temp / 0 > 1", kReading, "division by zero"},
        {"temp > 1", kReading, "unknown path root `temp`"},
        {"true\nset status.state = \"hot\"", kReading, "invalid machine state `hot`"},
    };
    for (const auto& c : cases) {
        const auto r = run_captured(filter_route(c.when), c.record);
        // Step 0 is src, so step 1 is the filter. A failure is reported on the same port as a kept
        // record and differs in the status.
        EXPECT_EQ(steps_of(r.trace)[1], "f:out:fail") << c.when;
        const auto* own = step_of(r, "f");
        ASSERT_NE(own, nullptr);
        EXPECT_EQ(own->message, c.message) << c.when;
        // The verdict puts the node's id before the message, as in "failed: f: division by zero".
        EXPECT_EQ(verdict_of(r), "failed: f: " + c.message) << c.when;
    }
}

// src -> b (branch) -> one pass node per port
std::shared_ptr<const executor::CompiledPipeline> branch_route(
    const std::vector<std::pair<std::string, std::string>>& rules) {
    // The order of this array is the order in which the node tries its rules. Starting from an
    // explicit array keeps an empty rule list as [] where a default json value would be null.
    json branches = json::array();
    // on-else is there from the start because the node has an else port even when no rule names
    // it.
    std::vector<NodeSpec> nodes = {node("pass", "src"), node("pass", "on-else")};
    std::vector<Edge> edges = {edge("src", "b"), edge("b", "on-else", "else")};
    for (const auto& [port, when] : rules) {
        branches.push_back({{"port", port}, {"when", when}});
        // A rule may itself be named else. Its entry in the branches is kept, but its target node
        // and edge exist already, and adding them again would put on-else into the route twice.
        if (port == "else") continue;
        nodes.push_back(node("pass", "on-" + port));
        edges.push_back(edge("b", "on-" + port, port));
    }
    // The branch node goes in last because its settings need the finished rule list; the edges
    // above already refer to it by id.
    nodes.push_back(node("branch", "b", {{"branches", branches}}));
    return compiled(pipeline("src", std::move(nodes), std::move(edges)));
}

// With 81 both rules hold and hot wins by its position; with 60 the first rule fails and 60 > 50
// picks warm; with 10 neither holds and the record leaves on else.
TEST(BranchNode, TheFirstRuleThatHoldsPicksThePort) {
    const std::vector<std::pair<std::string, std::string>> hot_warm = {{"hot", "metadata.temp > 80"},
                                                                       {"warm", "metadata.temp > 50"}};
    const struct {
        const char* name;
        std::vector<std::pair<std::string, std::string>> rules;
        // The flat records such as {"temp": 60} are no machine readings; the rules still reach
        // their members through metadata.
        json record;
        Steps steps;
    } cases[] = {
        {"both hold: the first wins", hot_warm, kReading, {"src:out:ok", "b:hot:ok", "on-hot:out:ok"}},
        {"the second", hot_warm, {{"temp", 60}}, {"src:out:ok", "b:warm:ok", "on-warm:out:ok"}},
        {"none holds", hot_warm, {{"temp", 10}}, {"src:out:ok", "b:else:ok", "on-else:out:ok"}},
        {"no rules", {}, kReading, {"src:out:ok", "b:else:ok", "on-else:out:ok"}},
        {"a rule named else",
         {{"else", "true"}, {"hot", "true"}},
         kReading,
         {"src:out:ok", "b:else:ok", "on-else:out:ok"}},
    };
    for (const auto& c : cases) {
        const auto route = branch_route(c.rules);
        ASSERT_TRUE(route) << c.name;
        const auto r = run_captured(route, c.record);
        EXPECT_EQ(steps_of(r.trace), c.steps) << c.name;
        EXPECT_EQ(verdict_of(r), "done") << c.name;
        ASSERT_TRUE(r.verdict && r.verdict->output) << c.name;
        // Choosing a port must not change the record, whichever rule was taken.
        EXPECT_EQ(*r.verdict->output, c.record) << c.name;
    }
    const auto route = branch_route(hot_warm);
    const auto node_ports = route->slot("b")->node->ports();
    // The ports follow the order of the rules, with else added at the end although no rule here
    // names it.
    EXPECT_EQ(node_ports, (std::vector<std::string>{"hot", "warm", "else"}));
}

// The failure is reported on the else port, and on-else is wired to that port, but the trace must
// stop at b: a failed record is not routed on as if no rule had held.
TEST(BranchNode, AFailingRuleFailsTheRecordOnElse) {
    // The two unreadable records fail under the constant rule `true`, so the record is read before
    // a rule is tried. A `machine` that is a text makes the record a broken reading, not a flat
    // record like {"temp": 60}.
    const struct {
        const char* name;
        std::vector<std::pair<std::string, std::string>> rules;
        json record;
        std::string message;
    } cases[] = {
        // A later rule that would hold is never tried.
        {"before the match", {{"hot", "metadata.temp / 0 > 1"}, {"warm", "true"}}, kReading, "division by zero"},
        {"an unviewable record",
         {{"hot", "true"}},
         json::array({1, 2}),
         "branch needs a JSON object record: invalid type: integer `1`, expected a sequence"},
        {"a broken reading",
         {{"hot", "true"}},
         {{"machine", "m1"}},
         "branch needs a CanonicalMachineData frame: invalid type: string \"m1\", expected struct MachineRef"},
    };
    for (const auto& c : cases) {
        const auto r = run_captured(branch_route(c.rules), c.record);
        EXPECT_EQ(steps_of(r.trace), (Steps{"src:out:ok", "b:else:fail"})) << c.name;
        const auto* own = step_of(r, "b");
        ASSERT_NE(own, nullptr);
        EXPECT_EQ(own->message, c.message) << c.name;
        EXPECT_EQ(verdict_of(r), "failed: b: " + c.message) << c.name;
    }
}

// src -> t (transform, DSL) -> done
std::shared_ptr<const executor::CompiledPipeline> transform_route(const std::string& script,
                                                                  const std::string& on_error) {
    // The backend is written with blanks and capitals on purpose: it must select the DSL all the
    // same. Without a backend the script is taken as JavaScript, which the last test of these
    // nodes relies on.
    return compiled(
        pipeline("src",
                 {node("pass", "src"),
                  node("transform", "t", {{"backend", " DSL "}, {"script_inline", script}, {"on_error", on_error}}),
                  node("pass", "done")},
                 {edge("src", "t"), edge("t", "done")}));
}

TEST(TransformNode, RunsItsProgramAndKeepsReservedKeys) {
    json hooked = kReading;
    // The reserved key is no field of a machine reading. It has to come out of the transform
    // unchanged beside the fields the program wrote.
    hooked["_hook"] = {{"path", "/in"}};
    // The program copies metadata.temp, a number, into status.alarmCode, where it arrives as the
    // text "81"; metadata.hot stays a boolean.
    json expected = json::parse(R"({"source": "press", "timestamp": "2024-05-01T10:00:00Z",
      "machine": {"id": "m1"}, "status": {"state": "alarm", "alarmCode": "81"},
      "metadata": {"temp": 81, "hot": true}, "_hook": {"path": "/in"}})");
    const auto r = run_captured(transform_route("when metadata.temp > 80\nset status.state = \"alarm\"\n"
                                                "set status.alarmCode = metadata.temp\nset metadata.hot = true",
                                                "fail"),
                                hooked);
    EXPECT_EQ(steps_of(r.trace), (Steps{"src:out:ok", "t:out:ok", "done:out:ok"}));
    EXPECT_EQ(verdict_of(r), "done");
    ASSERT_TRUE(r.verdict && r.verdict->output);
    EXPECT_EQ(*r.verdict->output, expected);

    // The program ending the record is no failure, whatever on_error says.
    for (const char* script : {"when metadata.temp > 100", "drop"}) {
        // Both scripts end the record: the first because 81 > 100 is false, the second outright.
        // The trace shows a drop without a message, although on_error is set to fail.
        const auto dropped = run_captured(transform_route(script, "fail"), kReading);
        EXPECT_EQ(steps_of(dropped.trace), (Steps{"src:out:ok", "t:out:drop"})) << script;
        EXPECT_FALSE(step_of(dropped, "t")->message);
        EXPECT_EQ(verdict_of(dropped), "done");
    }
}

TEST(TransformNode, AFailingProgramFollowsOnError) {
    const std::string bad_state = "invalid machine state `hot`";
    // A transform is stricter than a filter or a branch: it refuses a record that is no machine
    // reading. The message complains about `amount` and not about `_hook`, so the reserved key is
    // set aside before the record is read.
    const std::string not_a_reading =
        "dsl transform needs a CanonicalMachineData frame: unknown field `amount`, expected one of `axes`, "
        "`machine`, `metadata`, `quality`, `source`, `spindle`, `status`, `timestamp`, `valueQuality`";
    const json business = {{"_hook", 1}, {"amount", 5}};
    // The value skip behaves as passthrough and is reported under that name, and " Fail" works
    // despite the blank and the capital. Under passthrough the step is marked as failed while the
    // route goes on and ends with "done".
    const struct {
        const char* on_error;
        json record;
        std::string error;
        Steps steps;
        std::string message;
        std::string verdict;
    } cases[] = {
        {"passthrough",
         kReading,
         bad_state,
         {"src:out:ok", "t:out:fail", "done:out:ok"},
         bad_state + " (on_error=passthrough: original frame forwarded)",
         "done"},
        {"skip",
         business,
         not_a_reading,
         {"src:out:ok", "t:out:fail", "done:out:ok"},
         not_a_reading + " (on_error=passthrough: original frame forwarded)",
         "done"},
        {"drop", kReading, bad_state, {"src:out:ok", "t:out:drop"}, bad_state + " (on_error=drop)", "done"},
        {" Fail", kReading, bad_state, {"src:out:ok", "t:out:fail"}, bad_state, "failed: t: " + bad_state},
    };
    // The program sets metadata.x before it fails on the state. Comparing the output with the
    // input record shows that nothing of the half-finished work is forwarded.
    for (const auto& c : cases) {
        const auto r =
            run_captured(transform_route("set metadata.x = 1\nset status.state = \"hot\"", c.on_error), c.record);
        EXPECT_EQ(steps_of(r.trace), c.steps) << c.on_error;
        const auto* own = step_of(r, "t");
        ASSERT_NE(own, nullptr);
        EXPECT_EQ(own->message, c.message) << c.on_error;
        EXPECT_EQ(verdict_of(r), c.verdict) << c.on_error;
        if (c.steps.back() == "done:out:ok") {
            ASSERT_TRUE(r.verdict && r.verdict->output);
            EXPECT_EQ(*r.verdict->output, c.record) << c.on_error;
        }
    }
}

// Conditions are bounded by the executor's node timeout; a transform only by
// the invocation deadline.
TEST(DslNodes, TimeBoundsOfEachKind) {
    const auto filter = filter_route("true");
    const auto branch = branch_route({});
    const auto transform = transform_route("drop", "fail");
    // These are plain pointers into nodes that the three routes own, so the routes have to stay in
    // scope until the last check.
    const auto* f = filter->slot("f")->node.get();
    const auto* b = branch->slot("b")->node.get();
    const auto* t = transform->slot("t")->node.get();
    EXPECT_EQ(f->kind(), "filter");
    EXPECT_EQ(b->kind(), "branch");
    EXPECT_EQ(t->kind(), "transform");
    for (const auto* n : {f, b}) {
        EXPECT_TRUE(n->executor_timeout()) << n->kind();
        EXPECT_FALSE(n->untimed()) << n->kind();
        EXPECT_FALSE(n->timeout()) << n->kind();
    }
    // Neither flag is set for the transform, which keeps it apart from the conditions above.
    EXPECT_FALSE(t->executor_timeout());
    EXPECT_FALSE(t->untimed());
}

TEST(DslNodes, ABadProgramRefusesTheRoute) {
    const struct {
        const char* name;
        NodeSpec node;
        std::string error;
        // Most nodes have the single port out. The branch case lists its own ports, so that every
        // port is wired and the program is the only thing left to refuse.
        std::vector<std::string> ports = {"out"};
    } cases[] = {
        {"an empty filter condition", node("filter", "x", {{"when", ""}}),
         "node 'x' script failed to compile: line 1: `when` needs an expression"},
        {"a later branch rule",
         node("branch", "x",
              {{"branches", json::array({{{"port", "a"}, {"when", "true"}}, {{"port", "b"}, {"when", "1 +"}}})}}),
         "node 'x' script failed to compile: line 1: unexpected end of expression",
         {"a", "b", "else"}},
        {"a transform program", node("transform", "x", {{"backend", "dsl"}, {"script_inline", "set temp = 1"}}),
         "node 'x' script failed to compile: line 1: cannot set `temp` "
         "(set metadata.*/status.{state,alarm_code,alarm_message}/machine.{id,name})"},
        {"a JavaScript transform", node("transform", "x", {{"script_inline", "function transform(r) { return r; }"}}),
         "node 'x' script failed to compile: JavaScript transforms are not available in this build"},
    };
    // A build without script pools refuses JavaScript at compile time.
    auto builders = default_node_builders();
    builders.js_pool = nullptr;
    for (const auto& c : cases) {
        std::vector<Edge> edges = {edge("src", "x")};
        for (const auto& port : c.ports) edges.push_back(edge("x", "k", port));
        auto built =
            build_pipeline(pipeline("src", {node("pass", "src"), c.node, node("pass", "k")}, edges), {}, builders);
        ASSERT_FALSE(built) << c.name;
        EXPECT_EQ(built.error().fmt(), c.error) << c.name;
    }
}

}  // namespace
}  // namespace kelm::pipeline::compile
