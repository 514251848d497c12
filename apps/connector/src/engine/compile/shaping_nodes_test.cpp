// The map, join and dedupe nodes as the engine runs them: routes compiled
// with the kinds of this build, records through the real invocation run,
// judged by their trace, their verdict and what left the flow; dedupe keys
// in a real SQLite file.
#include <algorithm>

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/thread_pool.hpp>
#include <nlohmann/json.hpp>

#include "engine/compile/build_pipeline.hpp"
#include "flow/dedupe_store/dedupe_store.hpp"
#include "engine/executor/invocation_test_support.hpp"
#include "nodes/dedupe/dedupe_node.hpp"
#include "nodes/join/join_node.hpp"
#include "nodes/map/map_node.hpp"
#include "engine/pipelines/pipeline_test_support.hpp"
#include "flow/records/records_test_support.hpp"
#include "flow/records/trace_step.hpp"
#include "secrets/secrets_test_support.hpp"

namespace kelm::pipeline::compile::shaping_nodes_test {
namespace {

namespace asio = boost::asio;
using executor::CompiledPipeline;
using executor::testing::message_of;
using executor::testing::run_record;
using executor::testing::RunOptions;
using executor::testing::RunResult;
using executor::testing::steps_of;
using executor::testing::verdict_of;
using executor::testing::with_stats;
using nlohmann::json;
using pipeline::testing::edge;
using pipeline::testing::node;
using pipeline::testing::pipeline;
using Steps = std::vector<std::string>;
using Pipeline = std::shared_ptr<const CompiledPipeline>;

// Reports a failed build with its error text and returns null. EXPECT is used because ASSERT
// cannot be used in a function that returns a value, and error() is read only when there is one.
Pipeline compiled(PipelineSpec spec, const NodeBuilders& builders = default_node_builders()) {
    auto built = build_pipeline(std::move(spec), {}, builders);
    EXPECT_TRUE(built) << (built ? "" : built.error().fmt());
    if (!built) return nullptr;
    return Pipeline(std::move(*built));
}

// One record through a flow test's run: what left the flow without a wire
// and what the nodes would have written.
struct Recorded {
    RunResult run;
    std::vector<json> outputs;
    std::vector<records::SinkEffect> effects;
};

Recorded run_recorded(const Pipeline& p, json record) {
    records::TestRecorder recorder;
    RunOptions options;
    // The run writes through this pointer, so the recorder has to outlive run_record, and its
    // contents are read only after that call has returned.
    options.recorder = &recorder;
    Recorded r;
    r.run = run_record(p, std::move(record), with_stats(), options);
    // Keeps just the record of each terminal output, in the recorder's order, which the tests
    // compare as a list.
    for (auto& out : recorder.terminal_outputs()) r.outputs.push_back(std::move(out.record));
    r.effects = recorder.sink_effects();
    return r;
}

// Builds the three nodes directly, without compiling a route, and reads the flags through the
// PipelineNode interface as the engine sees them.
TEST(ShapingNodes, AnswerTheEngineFlagsOfTheirKind) {
    const nodes::join::JoinNodeSpec join_spec{"j", {}, {}, {}, {}};
    auto store = dedupe_store::open_memory_dedupe_store();
    ASSERT_TRUE(store);
    // The node takes checked settings, not the raw spec, so the spec goes through
    // check_dedupe_node first.
    auto settings = nodes::dedupe::check_dedupe_node({"d", "${id}", {}, {}, {}});
    ASSERT_TRUE(settings);
    const nodes::map::MapNode map("m", {"items"}, 3);
    const nodes::join::JoinNode join(join_spec);
    const nodes::dedupe::DedupeNode dedupe("d", *settings, nodes::dedupe::OnMissing::fail, *store);
    const struct {
        // A reference to one of the nodes above, which therefore have to outlive the table.
        const records::PipelineNode& node;
        std::string kind;
        // Map and join answer true and dedupe answers false. The next flag is separate: join alone
        // is untimed, although it shares this one with map.
        bool executor_timeout;
        bool untimed;
        bool is_join;
    } cases[] = {
        {map, "map", true, false, false},
        {join, "join", true, true, true},
        {dedupe, "dedupe", false, false, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.node.kind(), c.kind);
        EXPECT_EQ(c.node.ports(), Steps{"out"}) << c.kind;
        EXPECT_EQ(c.node.executor_timeout(), c.executor_timeout) << c.kind;
        EXPECT_EQ(c.node.untimed(), c.untimed) << c.kind;
        EXPECT_FALSE(c.node.timeout()) << c.kind;
        EXPECT_EQ(c.node.as_join() != nullptr, c.is_join) << c.kind;
    }
    // as_join hands back settings equal to the spec the node was built from; for the other two
    // kinds it is null.
    EXPECT_EQ(*join.as_join(), join_spec);
}

// src -> m (map) -> done
Pipeline map_route(const std::string& over, std::uint64_t max) {
    // done has no wire out, so whatever reaches it leaves the flow and is recorded as a terminal
    // output.
    return compiled(
        pipeline("src", {node("pass", "src"), node("map", "m", {{"over", over}, {"max", max}}), node("pass", "done")},
                 {edge("src", "m"), edge("m", "done")}));
}

TEST(MapNode, FansAListOutIntoOneRecordPerElement) {
    const json items = json::array({{{"n", 1}}, {{"n", 2}}, {{"n", 3}}});
    // Each output is the element itself, without the record around it. For the list [[1,2],[3]]
    // the path list.0 selects [1,2] and gives two records, 1 and 2, while list.+1 reads as index 1
    // and gives the single record 3. Three elements with max 3 still pass, so the limit is
    // inclusive.
    const struct {
        const char* name;
        std::string over;
        std::uint64_t max;
        json record;
        std::vector<json> outputs;
    } cases[] = {
        {"objects under metadata", "metadata.items", 5, {{"metadata", {{"items", items}}}}, items},
        {"exactly max elements", "items", 3, {{"items", items}}, items},
        {"an index step", "list.0", 5, {{"list", {{1, 2}, {3}}}}, {1, 2}},
        {"an index with a plus", "list.+1", 5, {{"list", {{1, 2}, {3}}}}, {3}},
        {"two dots look up the empty key", "a..b", 5, {{"a", {{"", {{"b", {7}}}}}}}, {7}},
        {"elements of any type", "items", 5, {{"items", {1, "t", nullptr, true}}}, {1, "t", nullptr, true}},
    };
    for (const auto& c : cases) {
        const auto r = run_recorded(map_route(c.over, c.max), c.record);
        EXPECT_EQ(r.outputs, c.outputs) << c.name;
        EXPECT_EQ(verdict_of(r.run), "done") << c.name;
        const auto steps = steps_of(r.run.trace);
        const auto count = [&](const char* step) { return std::count(steps.begin(), steps.end(), step); };
        // src runs once before the fan-out, and each child then adds one step at m and one at
        // done: three elements make 1 + 2 * 3 = 7 steps. The step of src is not repeated for each
        // child.
        EXPECT_EQ(steps.size(), 1 + 2 * c.outputs.size()) << c.name;
        // std::count gives a signed number, hence ssize and not size on the other side.
        EXPECT_EQ(count("m:out:ok"), std::ssize(c.outputs)) << c.name;
        EXPECT_EQ(count("done:out:ok"), std::ssize(c.outputs)) << c.name;
    }
}

// Runs process directly, so the child frames can be inspected before the engine passes them on.
TEST(MapNode, EachChildCarriesTheTraceOfItsParent) {
    const json items = json::array({"a", "b"});
    records::Frame frame = records::Frame::make({{"items", items}}, "modbus", "press-1");
    frame.traced = true;
    records::trace_node_step(frame, "src", "pass", "out", model::TraceStatus::Ok);
    // The constructor takes the path already split into its steps; the limit of 2 is just met by
    // the two items.
    const nodes::map::MapNode map("m", {"items"}, 2);
    asio::io_context io;
    records::StepContext ctx;
    std::optional<records::NodeOutcome> result;
    // The handler runs inside io.run(), which returns once the coroutine has finished, so result
    // is filled before it is read. The frame is moved into the node and must not be read after
    // this.
    asio::co_spawn(io, map.process(std::move(frame), ctx),
                   [&](std::exception_ptr, records::NodeOutcome out) { result = std::move(out); });
    io.run();
    ASSERT_TRUE(result);
    const auto* out = std::get_if<records::outcome::Continue>(&*result);
    ASSERT_NE(out, nullptr);
    ASSERT_EQ(out->frames.size(), 2u);
    // Each child holds the parent's step followed by one of its own for m, so both traces are
    // equal and neither contains the step of its sibling. Source and machine id are taken over
    // from the parent.
    for (std::size_t i = 0; i < 2; ++i) {
        const auto& child = out->frames[i];
        EXPECT_EQ(child.value.get(), items[i]);
        EXPECT_EQ(steps_of(child.trace), (Steps{"src:out:ok", "m:out:ok"}));
        EXPECT_EQ(child.source, "modbus");
        EXPECT_EQ(child.machine_id, "press-1");
        EXPECT_FALSE(child.ack);
    }
}

TEST(MapNode, EndsRecordsWithoutAListOrWithTooManyElements) {
    // Two kinds of ending: a path that does not lead to an array drops the record and the verdict
    // stays "done", while too many elements fail it and the verdict carries the message. An empty
    // list is neither, since it is a valid array.
    const struct {
        const char* name;
        std::string over;
        json record;
        // The step expected at m after that of src; empty when no trace at all is expected.
        std::string step;
        // The text kept with the step at m, absent when m left no step.
        std::optional<std::string> message;
        std::string verdict;
    } cases[] = {
        // The incoming record ends at the map node with no child to carry
        // its trace on.
        {"an empty list fans out nothing", "items", {{"items", json::array()}}, "", std::nullopt, "done"},
        {"an object",
         "items",
         {{"items", {{"a", 1}}}},
         "m:out:drop",
         "path `items` is missing or not an array",
         "done"},
        {"a string", "items", {{"items", "abc"}}, "m:out:drop", "path `items` is missing or not an array", "done"},
        {"a null", "items", {{"items", nullptr}}, "m:out:drop", "path `items` is missing or not an array", "done"},
        {"a missing key",
         "meta.items",
         {{"items", {1}}},
         "m:out:drop",
         "path `meta.items` is missing or not an array",
         "done"},
        {"a negative index",
         "list.-1",
         {{"list", {{1}}}},
         "m:out:drop",
         "path `list.-1` is missing or not an array",
         "done"},
        {"an index past the end",
         "list.1",
         {{"list", {{1}}}},
         "m:out:drop",
         "path `list.1` is missing or not an array",
         "done"},
        {"one over max",
         "items",
         {{"items", {1, 2, 3, 4}}},
         "m:out:fail",
         "map over `items` produced 4 elements (max 3)",
         "failed: m: map over `items` produced 4 elements (max 3)"},
    };
    for (const auto& c : cases) {
        // The limit is 3 for each row, and only the last row goes over it.
        const auto r = run_recorded(map_route(c.over, 3), c.record);
        // This holds for the row over the limit too: the list is not cut to the first three
        // elements, and none of them is passed on.
        EXPECT_TRUE(r.outputs.empty()) << c.name;
        // An empty step expects an empty trace, without even the step of src, because that step
        // travels on with the children and here there are none.
        const Steps steps = c.step.empty() ? Steps{} : Steps{"src:out:ok", c.step};
        EXPECT_EQ(steps_of(r.run.trace), steps) << c.name;
        EXPECT_EQ(message_of(r.run, "m"), c.message) << c.name;
        EXPECT_EQ(verdict_of(r.run), c.verdict) << c.name;
    }
}

// src -> m (map over items) -> [k (filter)] -> j (join) -> done
Pipeline map_join_route(const json& join_settings, const std::optional<std::string>& keep_when = std::nullopt) {
    json settings = join_settings;
    std::vector<NodeSpec> nodes = {node("pass", "src"), node("map", "m", {{"over", "items"}, {"max", 10}}),
                                   node("join", "j", settings), node("pass", "done")};
    // The wires between m and j are added below, either direct or through k. Having both would
    // deliver the records to j twice.
    std::vector<Edge> edges = {edge("src", "m"), edge("j", "done")};
    // A filter between map and join keeps some records from reaching j, which is how a test gets a
    // partial group.
    if (keep_when) {
        nodes.push_back(node("filter", "k", {{"when", *keep_when}}));
        edges.push_back(edge("m", "k"));
        edges.push_back(edge("k", "j"));
    } else {
        edges.push_back(edge("m", "j"));
    }
    return compiled(pipeline("src", std::move(nodes), std::move(edges)));
}

TEST(JoinNode, MergesTheBranchesOfAFork) {
    // Three elements, so the join receives three branches that all arrive from the same node, m.
    const json items = {{{"metadata", {{"v", 1}}}}, {{"metadata", {{"v", 2}}}}, {{"metadata", {{"v", 3}}}}};
    // Without pick a branch contributes its whole record, with pick only the value at that path.
    // With into the merged list is placed in the record of the first branch: {v: 1} under metadata
    // becomes {v: 1, results: [1, 2, 3]}. The padded " array " is trimmed.
    const struct {
        const char* name;
        json settings;
        std::optional<std::string> keep_when;
        json output;
    } cases[] = {
        {"array of whole records", json::object(), std::nullopt, items},
        {"pick under metadata", {{"pick", "metadata.v"}}, std::nullopt, {1, 2, 3}},
        {"blank pick counts as absent", {{"pick", "   "}, {"merge", " array "}}, std::nullopt, items},
        {"into a new key of the first branch",
         {{"pick", "metadata.v"}, {"into", "metadata.results"}},
         std::nullopt,
         {{"metadata", {{"v", 1}, {"results", {1, 2, 3}}}}}},
    };
    for (const auto& c : cases) {
        const auto r = run_recorded(map_join_route(c.settings, c.keep_when), {{"items", items}});
        // However many branches arrive, one record leaves. The assertion has to end the test on
        // failure, because outputs[0] is read next.
        ASSERT_EQ(r.outputs.size(), 1u) << c.name;
        EXPECT_EQ(r.outputs[0], c.output) << c.name;
        EXPECT_EQ(verdict_of(r.run), "done") << c.name;
    }
}

TEST(JoinNode, APartialGroupMergesTheBranchesThatArrived) {
    const json items = {{{"v", 1}}, {{"v", 2}}, {{"v", 3}}};
    // The filter drops the record whose v is 2, and the join still fires with the two that are
    // left. In the condition metadata.v reads the v at the top of the record, while the join's
    // pick path names the same value as plain v.
    const auto r = run_recorded(map_join_route({{"pick", "v"}}, "metadata.v != 2"), {{"items", items}});
    ASSERT_EQ(r.outputs.size(), 1u);
    EXPECT_EQ(r.outputs[0], json({1, 3}));
    EXPECT_EQ(verdict_of(r.run), "done");
}

TEST(JoinNode, FailsAMergeItCannotMake) {
    // The second record has no metadata, which breaks the pick row. In both records n is a number,
    // so the path n.results cannot be created in the first branch, which breaks the into row. The
    // object row fails because both branches come from m.
    const json items = {{{"metadata", {{"v", 1}}}, {"n", 5}}, {{"n", 6}}};
    const struct {
        const char* name;
        json settings;
        json items;
        std::string message;
    } cases[] = {
        {"a branch without the pick path",
         {{"pick", "metadata.v"}},
         items,
         "join 'j': the branch from 'm' has no `metadata.v`"},
        {"two branches from one node into an object",
         {{"merge", " object "}},
         items,
         "join 'j': two branches arrive from 'm': an object merge needs one per feeding node (use `merge: array`)"},
        {"into crosses a number",
         {{"into", "n.results"}},
         items,
         "join 'j': `into` 'n.results' crosses a value that is not an object"},
    };
    for (const auto& c : cases) {
        const auto r = run_recorded(map_join_route(c.settings), {{"items", c.items}});
        // A failed merge sends nothing on, not even the branches that were fine on their own.
        EXPECT_TRUE(r.outputs.empty()) << c.name;
        EXPECT_EQ(verdict_of(r.run), "failed: j: " + c.message) << c.name;
    }
}

TEST(JoinNode, RefusesSettingsAtCompileTime) {
    // The merge word is trimmed but case-sensitive: " object " is taken as object in the test
    // above, while "Object" is refused. A pick path may not hold an empty segment, whereas the map
    // node accepts a..b and looks up the empty key.
    const struct {
        json settings;
        std::string message;
    } cases[] = {
        {{{"merge", "Object"}}, "`merge` must be `array` or `object`, got 'Object'"},
        {{{"timeout_ms", 0}}, "`timeout_ms` must be 1..=600000, got 0"},
        {{{"pick", "a..b"}}, "`pick` 'a..b' is not a dot path (empty segment)"},
    };
    for (const auto& c : cases) {
        // Calls build_pipeline directly, because compiled() would count the expected refusal as a
        // test failure.
        auto built =
            build_pipeline(pipeline("src", {node("pass", "src"), node("join", "j", c.settings)}, {edge("src", "j")}),
                           {}, default_node_builders());
        ASSERT_FALSE(built) << c.message;
        // Searches for the message instead of comparing it whole, so the text the build puts
        // around it does not matter.
        EXPECT_NE(built.error().fmt().find(c.message), std::string::npos) << built.error().fmt();
    }
}

TEST(JoinNode, FiresTimedOutWhenItsBranchesTakeLongerThanItsTimeout) {
    // Assembled by hand instead of through build_pipeline, so that nodes with a set delay can feed
    // the join.
    executor::testing::PipelineBuilder b;
    b.node("src", executor::testing::emit_on({"out", "out"}));
    b.node("slow", executor::testing::slow(std::chrono::milliseconds(30)));
    b.node("fast", executor::testing::pass_on("fast"));
    // The last field is the timeout in milliseconds: 5, well below the 30 the slow branch takes,
    // so that branch cannot arrive in time.
    const nodes::join::JoinNodeSpec spec{"j", {}, {}, {}, 5};
    b.join("j", spec);
    // Puts a real JoinNode into the slot j, built from the same spec that b.join received, so the
    // two hold equal settings.
    b.slot("j").node = std::make_unique<nodes::join::JoinNode>(spec);
    b.wire("src", "out", {"slow", "fast"}).wire("slow", "out", {"j"}).wire("fast", "out", {"j"});
    const auto r = run_record(b.build(), {{"v", 1}}, with_stats());
    // The engine answers a timed-out join as a timeout: the sender may retry.
    EXPECT_EQ(verdict_of(r), "retry: join 'j' timed out: its branches took longer than 5ms");
}

// A join refuses to run as a plain node: process answers Fail whatever the record holds. The
// engine has to recognise a join and do the merge itself.
TEST(JoinNode, ItsOwnStepFailsWithoutAddingATraceEntry) {
    const nodes::join::JoinNode join(nodes::join::JoinNodeSpec{"j", {}, {}, {}, {}});
    auto frame = records::Frame::make({{"v", 1}}, "modbus", "press-1");
    records::trace_node_step(frame, "src", "pass", "out", model::TraceStatus::Ok);
    asio::io_context io;
    records::StepContext ctx;
    std::optional<records::NodeOutcome> result;
    // As in the map test, io.run() returns only when the coroutine is done, so result can be read
    // right after it.
    asio::co_spawn(io, join.process(std::move(frame), ctx),
                   [&](std::exception_ptr, records::NodeOutcome out) { result = std::move(out); });
    io.run();
    ASSERT_TRUE(result);
    const auto* failed = std::get_if<records::outcome::Fail>(&*result);
    ASSERT_NE(failed, nullptr);
    EXPECT_EQ(failed->message, "a join is executed by the pipeline executor, not as a plain node");
    // The incoming trace is handed back unchanged: the step of src is still there, and no step for
    // j has been added.
    EXPECT_EQ(steps_of(failed->trace), Steps{"src:out:ok"});
}

}  // namespace
}  // namespace kelm::pipeline::compile::shaping_nodes_test
