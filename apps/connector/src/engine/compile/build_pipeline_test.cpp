// Compiling a route: the graph errors in the order of the checks, the
// figures that bound an invocation, the wires grouped by port, the
// warnings, and the run flags carried in afterwards.
#include "engine/compile/build_pipeline.hpp"

#include <algorithm>
#include <limits>
#include <optional>

#include <gtest/gtest.h>

#include "engine/compile/compile_test_support.hpp"
#include "engine/executor/route_sinks.hpp"
#include "engine/pipelines/pipeline_test_support.hpp"

namespace kelm::pipeline::compile {
namespace {

using nlohmann::json;
using pipeline::testing::edge;
using pipeline::testing::node;
using pipeline::testing::pipeline;
using testing::stub_builders;

// The fixed end of the unwired-port message; the cases that use it put the node and port names in
// front.
const std::string kUnwiredTail =
    "has no outgoing edge; frames routed there would be dropped silently (wire it to a node — e.g. a `filter` with "
    "`when: \"false\"` to drop intentionally)";

NodeSpec src(const std::string& id = "src") {
    return node("pass", id);
}
// A braced list passed as sinks becomes a JSON array, even with one element, so sink("k",
// {"kafka"}) lists one sink; json::array() gives the empty list.
NodeSpec sink(const std::string& id = "k", json sinks = json::array({"push"})) {
    return node("sink", id, {{"sinks", sinks}});
}
NodeSpec filter(const std::string& id, const std::string& when = "true") {
    return node("filter", id, {{"when", when}});
}
// A null max leaves the key out altogether, so a test can tell a missing max from an explicit 0.
NodeSpec map_node(const std::string& id, json max) {
    json settings{{"over", "items"}};
    if (!max.is_null()) settings["max"] = max;
    return node("map", id, settings);
}
NodeSpec branch(const std::string& id, std::vector<std::string> ports) {
    // Starts as an array so that an empty port list still gives [] and not null.
    json rules = json::array();
    // The braced pairs become an object with the keys port and when. The "else" port is not listed
    // here, yet the built branch has it, so tests that expect success must wire it as well.
    for (const auto& p : ports) rules.push_back({{"port", p}, {"when", "true"}});
    return node("branch", id, {{"branches", rules}});
}

// Takes the input by value, so a test can pass a named route and still compare it with the result
// afterwards. The default builders are a temporary that lives until the call returns.
PipelineBuilt build(PipelineSpec input, CompileLimits limits = {}, const NodeBuilders& builders = stub_builders()) {
    return build_pipeline(std::move(input), limits, builders);
}

// Table test of the refusals. Many rows hold a single fault; others hold two on purpose, and the
// error they expect shows which check runs first, for example a cycle together with an unwired
// branch port.
TEST(BuildPipeline, GraphErrorsComeOneAtATimeInCheckOrder) {
    CompileLimits small_map;
    // Puts the configured ceiling far below the default, so a max of 11 is refused by this setting
    // alone.
    small_map.map_max_iterations = 10;
    CompileLimits wide_map;
    // Set above the hard ceiling of 100000, so that a max of 100001 can only be refused by the
    // hard ceiling.
    wide_map.map_max_iterations = 200000;
    // A map with max 100000 makes its sink count 100000 steps, 100002 with the source and the map
    // itself. That is over the default cap of 10000, so the cap is raised to let the row at the
    // ceiling compile.
    wide_map.max_node_steps = 1000000;
    CompileLimits two_steps;
    // src -> k takes 2 steps and just fits; a filter in between makes it 3, one too many.
    two_steps.max_node_steps = 2;
    NodeBuilders known_api = stub_builders();
    // Compares both parts exactly, so "pets# getPet" fails here unless the compile trims it. The
    // row that expects a refusal thereby shows that the blank is passed on.
    known_api.openapi_operation = [](std::string_view doc, std::string_view op) {
        return doc == "pets" && op == "getPet";
    };
    // Builds an http node whose reference alone varies; its url stays the same in each row.
    const auto http_api = [](const char* ref) {
        return node("http", "h", {{"url", "https://api.example.com/x"}, {"openapi", ref}});
    };

    struct Case {
        const char* name;
        PipelineSpec input;
        CompileLimits limits;
        std::string error;  // empty: compiles
        std::optional<std::string> node_id;
        // Null stands for the stub builders. Rows that need a resolver point at known_api, which
        // is declared earlier and so outlives the table.
        const NodeBuilders* builders = nullptr;
    };
    // A row reads name, route, limits, expected message, expected node id and, where needed,
    // builders. The node id is left empty for faults of the whole route: no nodes, a cycle, too
    // many steps. For an edge to a missing node it is the edge's start, "src", and not the missing
    // "ghost".
    const std::vector<Case> cases = {
        {"no nodes, even with edges", pipeline("src", {}, {edge("src", "k")}), {}, "pipeline has no nodes", {}},
        {"duplicate before the entry is looked at",
         pipeline("nowhere", {src("a"), filter("b"), src("a")}, {}),
         {},
         "duplicate node id 'a'",
         "a"},
        {"unknown entry", pipeline("nowhere", {src()}, {}), {}, "entry node 'nowhere' does not exist", "nowhere"},
        {"edge from a missing node names it twice",
         pipeline("src", {src(), sink()}, {edge("ghost", "k")}),
         {},
         "edge from 'ghost' references unknown node 'ghost'",
         "ghost"},
        {"edge to a missing node",
         pipeline("src", {src(), sink()}, {edge("src", "ghost")}),
         {},
         "edge from 'src' references unknown node 'ghost'",
         "src"},
        {"ports compare exactly",
         pipeline("src", {src(), sink()}, {edge("src", "k", "Out")}),
         {},
         "edge from 'src' references unknown port 'Out'",
         "src"},
        {"a filter has no else",
         pipeline("src", {src(), filter("f"), sink()}, {edge("src", "f"), edge("f", "k", "else")}),
         {},
         "edge from 'f' references unknown port 'else'",
         "f"},
        {"a sink by out",
         pipeline("src", {src(), sink(), filter("f")}, {edge("src", "k"), edge("k", "f")}),
         {},
         "sink node 'k' has an outgoing edge, but sinks are terminal",
         "k"},
        {"a sink by a port it lacks is an unknown port",
         pipeline("src", {src(), sink(), filter("f")}, {edge("src", "k"), edge("k", "f", "Out")}),
         {},
         "edge from 'k' references unknown port 'Out'",
         "k"},
        {"a sink by error is allowed",
         pipeline("src", {src(), sink(), sink("k2")}, {edge("src", "k"), edge("k", "k2", "error")}),
         {},
         "",
         {}},
        {"the first bad edge wins",
         pipeline("src", {src(), sink()}, {edge("src", "k", "nope"), edge("src", "ghost")}),
         {},
         "edge from 'src' references unknown port 'nope'",
         "src"},
        {"cycle",
         pipeline("src", {src(), filter("a"), filter("b"), sink()},
                  {edge("src", "a"), edge("a", "b"), edge("b", "a"), edge("b", "k")}),
         {},
         "pipeline graph contains a cycle (DAGs only)",
         {}},
        {"cycle through an error wire",
         pipeline("src", {src(), filter("a"), sink()}, {edge("src", "a"), edge("a", "k"), edge("a", "a", "error")}),
         {},
         "pipeline graph contains a cycle (DAGs only)",
         {}},
        {"an unwired branch port",
         pipeline("src", {src(), branch("b", {"hot", "cold"}), sink()},
                  {edge("src", "b"), edge("b", "k", "hot"), edge("b", "k", "else")}),
         {},
         "node 'b' output port 'cold' " + kUnwiredTail,
         "b"},
        {"an unwired else",
         pipeline("src", {src(), branch("b", {"hot"}), sink()}, {edge("src", "b"), edge("b", "k", "hot")}),
         {},
         "node 'b' output port 'else' " + kUnwiredTail,
         "b"},
        {"a rule named else gives one else port",
         pipeline("src", {src(), branch("b", {"hot", "else"}), sink()},
                  {edge("src", "b"), edge("b", "k", "hot"), edge("b", "k", "else")}),
         {},
         "",
         {}},
        {"cycle before an unwired port",
         pipeline("src", {src(), branch("b", {"hot"}), sink()},
                  {edge("src", "b"), edge("b", "b", "hot"), edge("b", "k", "error")}),
         {},
         "pipeline graph contains a cycle (DAGs only)",
         {}},
        {"a sink listing nothing",
         pipeline("src", {src(), sink("k", json::array())}, {edge("src", "k")}),
         {},
         "sink node 'k': lists no sinks",
         "k"},
        {"the first unknown sink, as written",
         pipeline("src", {src(), sink("k", {"Push ", " Kafka ", "s3"})}, {edge("src", "k")}),
         {},
         "sink node 'k': unknown sink ' Kafka ' (expected hub/push/nats/mqtt/storage/clickhouse/postgres)",
         "k"},
        {"the first faulty sink in node order",
         pipeline("src", {src(), sink("k1", {"kafka"}), sink("k0", json::array())},
                  {edge("src", "k1"), edge("src", "k0")}),
         {},
         "sink node 'k1': unknown sink 'kafka' (expected hub/push/nats/mqtt/storage/clickhouse/postgres)",
         "k1"},
        {"unwired port before sink names",
         pipeline("src", {src(), branch("b", {"hot"}), sink("k", json::array())},
                  {edge("src", "b"), edge("b", "k", "hot")}),
         {},
         "node 'b' output port 'else' " + kUnwiredTail,
         "b"},
        {"an OpenAPI reference without #",
         pipeline("src", {src(), http_api("pets"), sink()}, {edge("src", "h"), edge("h", "k")}),
         {},
         "http node 'h' references unresolved OpenAPI op 'pets'",
         "h",
         &known_api},
        {"an operation no document has",
         pipeline("src", {src(), http_api("pets#getOwner"), sink()}, {edge("src", "h"), edge("h", "k")}),
         {},
         "http node 'h' references unresolved OpenAPI op 'pets#getOwner'",
         "h",
         &known_api},
        {"the parts are not trimmed",
         pipeline("src", {src(), http_api("pets# getPet"), sink()}, {edge("src", "h"), edge("h", "k")}),
         {},
         "http node 'h' references unresolved OpenAPI op 'pets# getPet'",
         "h",
         &known_api},
        {"a known operation",
         pipeline("src", {src(), http_api("pets#getPet"), sink()}, {edge("src", "h"), edge("h", "k")}),
         {},
         "",
         {},
         &known_api},
        {"no registry resolves nothing",
         pipeline("src", {src(), http_api("pets#getPet"), sink()}, {edge("src", "h"), edge("h", "k")}),
         {},
         "http node 'h' references unresolved OpenAPI op 'pets#getPet'",
         "h"},
        {"map at the hard ceiling",
         pipeline("src", {src(), map_node("m", 100000), sink()}, {edge("src", "m"), edge("m", "k")}),
         wide_map,
         "",
         {}},
        {"map above the hard ceiling",
         pipeline("src", {src(), map_node("m", 100001), sink()}, {edge("src", "m"), edge("m", "k")}),
         wide_map,
         "map node 'm' is missing `max` or exceeds the ceiling",
         "m"},
        {"map above the configured ceiling",
         pipeline("src", {src(), map_node("m", 11), sink()}, {edge("src", "m"), edge("m", "k")}),
         small_map,
         "map node 'm' is missing `max` or exceeds the ceiling",
         "m"},
        {"map without max",
         pipeline("src", {src(), map_node("m", nullptr), sink()}, {edge("src", "m"), edge("m", "k")}),
         {},
         "map node 'm' is missing `max` or exceeds the ceiling",
         "m"},
        {"map with max 0",
         pipeline("src", {src(), map_node("m", 0), sink()}, {edge("src", "m"), edge("m", "k")}),
         {},
         "map node 'm' is missing `max` or exceeds the ceiling",
         "m"},
        {"sink names before the map limit",
         pipeline("src", {src(), map_node("m", 0), sink("k", json::array())}, {edge("src", "m"), edge("m", "k")}),
         {},
         "sink node 'k': lists no sinks",
         "k"},
        {"steps at the cap",
         pipeline("src", {src(), sink()}, {edge("src", "k")}),
         two_steps,
         "",
         {}},
        {"one step above the cap",
         pipeline("src", {src(), filter("f"), sink()}, {edge("src", "f"), edge("f", "k")}),
         two_steps,
         "pipeline needs up to 3 node steps per event; the runtime cap is 2",
         {}},
        {"map limit before the step cap",
         pipeline("src", {src(), map_node("m", 11), sink()}, {edge("src", "m"), edge("m", "k")}),
         [] {
             // Both limits are broken by this route: max 11 is over 10, and src 1, m 1 and k 11
             // make 13 steps against a cap of 1. The map message is expected because the map check
             // runs first.
             CompileLimits l;
             l.map_max_iterations = 10;
             l.max_node_steps = 1;
             return l;
         }(),
         "map node 'm' is missing `max` or exceeds the ceiling",
         "m"},
        {"a node's build fails with its own message",
         pipeline("src", {src(), filter("f", "metadata.temp >"), sink()}, {edge("src", "f"), edge("f", "k")}),
         {},
         "node 'f' script failed to compile: " + dsl::dsl_compile("when metadata.temp >").error().message,
         "f"},
        {"the step cap before any node is built",
         pipeline("src", {src(), filter("f", "metadata.temp >"), sink()}, {edge("src", "f"), edge("f", "k")}),
         two_steps,
         "pipeline needs up to 3 node steps per event; the runtime cap is 2",
         {}},
    };
    for (const auto& c : cases) {
        // A fresh copy of the route goes in for each row, since the table is const and
        // build_pipeline consumes its input.
        auto built = build(c.input, c.limits, c.builders ? *c.builders : stub_builders());
        if (c.error.empty()) {
            // The streamed text is evaluated only when the expectation fails, so error() is not
            // read from a result that holds a pipeline.
            EXPECT_TRUE(built) << c.name << ": " << built.error().fmt();
            continue;
        }
        // An ASSERT and not an EXPECT: the next lines read error(), which exists only when the
        // build was refused. A failure here ends the whole test, rows not yet run included.
        ASSERT_FALSE(built) << c.name;
        EXPECT_EQ(built.error().fmt(), c.error) << c.name;
        // Compares optionals, so a row with no node id also checks that the error names none.
        EXPECT_EQ(built.error().node_id(), c.node_id) << c.name;
    }
}

// Captures the limit that reaches the script pool. build_pipeline caps the value while it is
// unsigned: 2^63 and 2^64-1 would be negative as signed milliseconds, yet both must arrive as a
// century. A timeout of 0 passes the cap unchanged and is expected to arrive as 1 ms.
TEST(BuildPipeline, AJavaScriptNodeGetsItsTimeLimitHeldToACentury) {
    using std::chrono::milliseconds;
    const milliseconds century{static_cast<std::int64_t>(core::kCenturyMs)};
    const struct {
        std::uint64_t timeout_ms;
        milliseconds seen;
    } cases[] = {
        {0, milliseconds(1)},
        {250, milliseconds(250)},
        {core::kCenturyMs, century},
        {std::uint64_t{1} << 63, century},
        {std::numeric_limits<std::uint64_t>::max(), century},
    };
    for (const auto& c : cases) {
        // Declared inside the loop, so each row starts empty; if the pool were never asked for,
        // the comparison at the end would fail instead of seeing the previous row's value.
        std::optional<milliseconds> seen;
        auto builders = stub_builders();
        // Stands in for the real pool: it records the limit and returns a null pool as a success,
        // which is enough for the node to be built. The capture by reference holds because the
        // build is synchronous and ends within this round.
        builders.js_pool = [&](const std::string&, ScriptLimits limits) -> Result<std::shared_ptr<JsPool>> {
            seen = limits.timeout;
            return std::shared_ptr<JsPool>();
        };
        CompileLimits limits;
        limits.js_timeout_ms = c.timeout_ms;
        const auto js = node("transform", "t", {{"script_inline", "function transform(r) { return r; }"}});
        auto built =
            build(pipeline("src", {src(), js, sink()}, {edge("src", "t"), edge("t", "k")}), limits, builders);
        ASSERT_TRUE(built) << c.timeout_ms << ": " << built.error().fmt();
        EXPECT_EQ(seen, c.seen) << c.timeout_ms;
    }
}

// One diamond-like route gives each figure a different source: the fan-out multiplies the maps,
// while the steps add up node by node over the paths from the entry.
TEST(BuildPipeline, FiguresBoundAnInvocation) {
    // src feeds a map chain (3 then 4) and a filter, both ending in one sink.
    auto input = pipeline("src", {src(), map_node("m1", 3), map_node("m2", 4), filter("f"), sink()},
                          {edge("src", "m1"), edge("m1", "m2"), edge("m2", "k"), edge("src", "f"), edge("f", "k")});
    auto built = build(input);
    ASSERT_TRUE(built) << built.error().fmt();
    const auto& p = **built;
    // Holds because build took a copy; the pipeline keeps the whole spec it was compiled from.
    EXPECT_EQ(p.input, input);
    EXPECT_EQ(p.name(), "p");
    EXPECT_EQ(p.node_count, 5u);
    EXPECT_EQ(p.edge_count, 5u);
    // 3 * 4: the filter path beside the maps does not change the product.
    EXPECT_EQ(p.map_fanout, 12u);
    // src 1, m1 1, m2 3, f 1, k 12 + 1.
    EXPECT_EQ(p.max_steps, 19u);
    // Nothing feeds the entry, so the depth is 1 although the chain src, m1, m2, k has four nodes.
    EXPECT_EQ(p.depth, 1u);
    EXPECT_FALSE(p.has_join);
    ASSERT_EQ(p.order.size(), 5u);
    // Gives a node's place in the order. More than one topological order fits this graph, since f
    // may stand before or after the maps, so the test compares the ends of each edge and not a
    // fixed list.
    auto at = [&](const std::string& id) { return std::find(p.order.begin(), p.order.end(), id) - p.order.begin(); };
    for (const auto& e : input.edges) EXPECT_LT(at(e.from), at(e.to)) << e.from << " -> " << e.to;
    EXPECT_EQ(p.nodes.size(), 5u);
}

TEST(BuildPipeline, FiguresOfOtherShapes) {
    // With the step cap at the largest value, a saturated step count still equals the cap and
    // passes, so the row with four maps compiles and its figures can be read.
    CompileLimits unbounded;
    unbounded.max_node_steps = std::numeric_limits<std::uint64_t>::max();
    unbounded.map_max_iterations = 100000;
    struct Case {
        const char* name;
        PipelineSpec input;
        std::uint64_t depth;
        std::uint64_t map_fanout;
        std::uint64_t max_steps;
    };
    // In the second row a and b lie before the entry: the depth counts the chain a, b, src as 3,
    // but the steps stay 1 because nothing runs after src. Two equal wires run the sink twice, so
    // 1 + 2 = 3 steps. Three maps of 100000 give 10^15, which fits; the fourth would give 10^20,
    // past 2^64-1, so both figures stop at the maximum.
    const Case cases[] = {
        {"a lone entry", pipeline("src", {src()}, {}), 1, 1, 1},
        {"an entry fed from a node it does not reach",
         pipeline("src", {src(), filter("a"), filter("b")}, {edge("a", "b"), edge("b", "src")}), 3, 1, 1},
        {"repeated wires count each time", pipeline("src", {src(), sink()}, {edge("src", "k"), edge("src", "k")}), 1, 1,
         3},
        {"fan-out saturates",
         pipeline("src",
                  {src(), map_node("m1", 100000), map_node("m2", 100000), map_node("m3", 100000),
                   map_node("m4", 100000), sink()},
                  {edge("src", "m1"), edge("m1", "m2"), edge("m2", "m3"), edge("m3", "m4"), edge("m4", "k")}),
         1, std::numeric_limits<std::uint64_t>::max(), std::numeric_limits<std::uint64_t>::max()},
    };
    for (const auto& c : cases) {
        auto built = build(c.input, unbounded);
        ASSERT_TRUE(built) << c.name << ": " << built.error().fmt();
        EXPECT_EQ((*built)->depth, c.depth) << c.name;
        EXPECT_EQ((*built)->map_fanout, c.map_fanout) << c.name;
        EXPECT_EQ((*built)->max_steps, c.max_steps) << c.name;
    }
}

TEST(BuildPipeline, HasJoinWhenABuiltNodeAnswersAsAJoin) {
    // j is fed twice, straight from src and by way of a. The flag itself depends on the built
    // node's as_join(), not on the number of wires.
    auto with_join = pipeline("src", {src(), filter("a"), node("join", "j"), sink()},
                              {edge("src", "a"), edge("src", "j"), edge("a", "j"), edge("j", "k")});
    auto built = build(with_join);
    ASSERT_TRUE(built) << built.error().fmt();
    EXPECT_TRUE((*built)->has_join);
    // Checked first, as the next line reads through the pointer.
    ASSERT_NE((*built)->slot("j")->node->as_join(), nullptr);
    EXPECT_EQ((*built)->slot("j")->node->as_join()->id, "j");
}

// The wires of b come as cold, hot, error, cold, else, cold. Its groups must follow first use, so
// cold stands before hot although the rules list hot first.
TEST(BuildPipeline, WiresAreGroupedByPortInFirstUseOrderWithRepeatsKept) {
    auto input = pipeline(
        "src", {src(), branch("b", {"hot", "cold"}), filter("x"), filter("y"), sink()},
        {edge("src", "b"), edge("b", "x", "cold"), edge("b", "y", "hot"), edge("b", "x", "error"),
         edge("b", "x", "cold"), edge("b", "y", "else"), edge("b", "y", "cold"), edge("x", "k"), edge("y", "k")});
    auto built = build(input);
    ASSERT_TRUE(built) << built.error().fmt();
    const auto& p = **built;
    // Flattens a slot's groups into plain pairs, so that order, port names and targets are
    // compared in one step.
    auto ports_of = [&](const std::string& id) {
        std::vector<std::pair<std::string, std::vector<std::string>>> out;
        for (const auto& pe : p.slot(id)->edges) out.emplace_back(pe.port, pe.targets);
        return out;
    };
    using Ports = std::vector<std::pair<std::string, std::vector<std::string>>>;
    // cold gathers its three wires in edge order, x, x, y; the repeated wire to x stays, so x
    // would be fed twice.
    EXPECT_EQ(ports_of("b"), (Ports{{"cold", {"x", "x", "y"}}, {"hot", {"y"}}, {"error", {"x"}}, {"else", {"y"}}}));
    EXPECT_EQ(ports_of("src"), (Ports{{"out", {"b"}}}));
    // A sink without outgoing wires still has a slot, with no groups in it.
    EXPECT_EQ(ports_of("k"), Ports{});
    for (const auto& [id, slot] : p.nodes) {
        ASSERT_NE(slot.node, nullptr) << id;
        // The state a slot has straight after the compile: a zero counter and no flags, as
        // carry_node_state has not run on this pipeline.
        EXPECT_EQ(slot.counter.load(), 0u) << id;
        EXPECT_FALSE(slot.compensate) << id;
        EXPECT_FALSE(slot.error_on_fail) << id;
    }
    EXPECT_EQ(p.slot("b")->node->kind(), "branch");
    EXPECT_EQ(p.slot("src")->node->kind(), "pass");
}

// A branch of thousands of ports, one wire each: each wire's port is looked
// up, not scanned for, and the slot keeps them in their order. This holds
// the slot; the cost is the benchmark's to show.
TEST(BuildPipeline, ABranchOfManyPortsKeepsEachWireInItsPlace) {
    constexpr int kPorts = 5'000;
    std::vector<std::string> names;
    for (int i = 0; i < kPorts; ++i) names.push_back("p" + std::to_string(i));
    // The else wire is placed before those of the named ports, so else must become the first
    // group. Without it the branch would be refused for an unwired port.
    std::vector<Edge> edges{edge("src", "b"), edge("b", "k", "else")};
    for (const auto& name : names) edges.push_back(edge("b", "k", name));
    auto built = build(pipeline("src", {src(), branch("b", names), sink()}, std::move(edges)));
    ASSERT_TRUE(built) << built.error().fmt();
    const auto& wires = (*built)->slot("b")->edges;
    // The 5000 named ports and else, one group each; the wire src -> b belongs to the slot of src.
    ASSERT_EQ(wires.size(), static_cast<std::size_t>(kPorts + 1));
    EXPECT_EQ(wires.front().port, "else");
    EXPECT_EQ(wires.back().port, names.back());
    EXPECT_EQ(wires.back().targets, std::vector<std::string>{"k"});
}

// Ids and port names may hold any character, a NUL too: a node "a" with a
// port "x\0y" and a node "a\0x" with a port "y" keep their wires apart.
TEST(BuildPipeline, WiresOfNamesThatJoinAlikeStayApart) {
    // The length is given because a plain C string would end at the NUL and leave just "x".
    const std::string port("x\0y", 3);
    const std::string other("a\0x", 3);
    // Joined by a NUL, node "a" with port "x\0y" and node "a\0x" with port "y" would both read
    // "a\0x\0y". With such a key the second node's wire would be given the place found for the
    // first. Different sinks, k and k2, make a mix-up visible.
    auto built = build(pipeline("src", {src(), branch("a", {port}), branch(other, {"y"}), sink("k"), sink("k2")},
                                {edge("src", "a"), edge("a", "k", port), edge("a", "k", "else"), edge(other, "k2", "y"),
                                 edge(other, "k2", "else")}));
    ASSERT_TRUE(built) << built.error().fmt();
    const auto& a = (*built)->slot("a")->edges;
    const auto& b = (*built)->slot(other)->edges;
    // Two groups, the named port and else; the named one is first because its wire is listed
    // first.
    ASSERT_EQ(a.size(), 2u);
    EXPECT_EQ(a[0].port, port);
    EXPECT_EQ(a[0].targets, std::vector<std::string>{"k"});
    ASSERT_EQ(b.size(), 2u);
    EXPECT_EQ(b[0].port, "y");
    EXPECT_EQ(b[0].targets, std::vector<std::string>{"k2"});
}

// Expects the full list for each route, so an extra warning fails as well as a missing one. The
// order is fixed: output paths, then reachability, then record shape.
TEST(BuildPipeline, WarningsInTheirOrder) {
    using W = executor::PipelineWarning;
    const std::string no_sink = "pipeline has no sink node — events are consumed but not persisted";
    const std::string nowhere = "node has no path to any sink (its output goes nowhere)";
    const std::string unreachable = "node is unreachable from the entry node and will never run";
    // The expected message holds two runs of 22 blanks, and the comparison is exact.
    const std::string gap(22, ' ');
    const std::string reshaped = "filter node needs a canonical machine record but is fed by a map/http node that" +
                                 gap + "changes the frame shape; it will fail at runtime unless a JS transform" + gap +
                                 "restores the shape first";
    const auto http = node("http", "h", {{"url", "https://api.example.com/x"}, {"merge", "merge"}});
    const auto transform = node("transform", "t", {{"backend", "dsl"}, {"script_inline", "set metadata.ok = true"}});
    struct Case {
        const char* name;
        PipelineSpec input;
        std::vector<W> warnings;
    };
    // With no output node, the missing paths of src and f are not reported one by one; a single
    // warning without a node id replaces them. In the last row x is cut off from both sides and so
    // gets two warnings, both ahead of the one for f, which is fed by a map.
    const Case cases[] = {
        {"no output node at all: one warning on no node",
         pipeline("src", {src(), filter("f")}, {edge("src", "f")}),
         {{std::nullopt, no_sink}}},
        {"a transform after an http node goes nowhere; the http node is an output",
         pipeline("src", {src(), http, transform}, {edge("src", "h"), edge("h", "t")}),
         {{"t", nowhere}}},
        {"an sql node writes only in execute mode",
         pipeline("src", {src(), node("sql", "q", {{"query", "SELECT 1"}, {"mode", "query"}})}, {edge("src", "q")}),
         {{std::nullopt, no_sink}}},
        {"an error wire leads to an output too",
         pipeline("src", {src(), filter("f"), sink()}, {edge("src", "f"), edge("f", "k", "error")}),
         {}},
        {"no path, then unreachable, then shape",
         pipeline("src", {src(), map_node("m", 2), filter("f"), sink(), filter("x")},
                  {edge("src", "m"), edge("m", "f"), edge("f", "k")}),
         {{"x", nowhere}, {"x", unreachable}, {"f", reshaped}}},
    };
    for (const auto& c : cases) {
        auto built = build(c.input);
        ASSERT_TRUE(built) << c.name << ": " << built.error().fmt();
        const auto& got = (*built)->warnings;
        // Stops here on a different count, as the loop below indexes the expected list by the size
        // of the actual one.
        ASSERT_EQ(got.size(), c.warnings.size()) << c.name;
        for (std::size_t i = 0; i < got.size(); ++i) {
            EXPECT_EQ(got[i].node_id, c.warnings[i].node_id) << c.name << " #" << i;
            EXPECT_EQ(got[i].message, c.warnings[i].message) << c.name << " #" << i;
        }
    }
}

// x feeds the sink but nothing feeds x. That is worth a warning, not a refusal, and since the
// build loop goes through the listed nodes and not the reachable ones, x gets its node too.
TEST(BuildPipeline, AnUnreachableNodeIsStillBuilt) {
    auto built = build(pipeline("src", {src(), sink(), filter("x")}, {edge("src", "k"), edge("x", "k")}));
    ASSERT_TRUE(built) << built.error().fmt();
    ASSERT_NE((*built)->slot("x"), nullptr);
    EXPECT_EQ((*built)->slot("x")->node->kind(), "filter");
}

TEST(BuildPipeline, KindsWithoutARunTimeRefuseTheRoute) {
    const auto builders = default_node_builders();
    // A route without a sink compiles, with a warning, so this one needs no other kind than pass.
    auto passes = build(pipeline("src", {src(), src("hop")}, {edge("src", "hop")}), {}, builders);
    ASSERT_TRUE(passes) << passes.error().fmt();
    EXPECT_EQ((*passes)->slot("hop")->node->kind(), "pass");
    EXPECT_TRUE((*passes)->slot("hop")->node->untimed());

    // Nodes are built in node order: the first one without a run-time fails
    // (verify has one, the sink here does not).
    auto refused = build(pipeline("src", {src(), node("verify", "f", {{"code", "${scan.code}"}}), sink()},
                                  {edge("src", "f"), edge("f", "k")}),
                         {}, builders);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().fmt(),
              "node 'k' script failed to compile: node kind 'sink' is not available in this build");
    // The sink is listed before the filter but runs after it. The error names k, in keeping with a
    // build that follows the list and not the run order.
    auto sink_first =
        build(pipeline("src", {src(), sink(), filter("f")}, {edge("src", "f"), edge("f", "k")}), {}, builders);
    ASSERT_FALSE(sink_first);
    EXPECT_EQ(sink_first.error().fmt(),
              "node 'k' script failed to compile: node kind 'sink' is not available in this build");
}

// The three nodes show three outcomes: a gets its flags for the first time, k has old ones
// replaced, and b, which has no entry, keeps its own.
TEST(CarryNodeState, CopiesTheRunFlagsOfBuiltNodesOnly) {
    auto built = build(pipeline("src", {src(), filter("a"), filter("b"), sink()},
                                {edge("src", "a"), edge("a", "b"), edge("b", "k"), edge("a", "k", "error")}));
    ASSERT_TRUE(built) << built.error().fmt();
    auto& p = **built;
    // Values set by hand beforehand; without them, a flag left alone could not be told from one
    // reset to its default.
    p.nodes.find("b")->second.compensate = "kept";
    p.nodes.find("b")->second.error_on_fail = true;
    p.nodes.find("k")->second.compensate = "old";
    p.nodes.find("k")->second.error_on_fail = true;

    // Each entry holds the compensation target, then the error-port mode. "ghost" names no node of
    // this route.
    carry_node_state(p, {{"a", {"undo_a", true}}, {"k", {std::nullopt, false}}, {"ghost", {"x", true}}});
    EXPECT_EQ(p.slot("a")->compensate, "undo_a");
    EXPECT_TRUE(p.slot("a")->error_on_fail);
    // An entry replaces both flags, absent included.
    EXPECT_FALSE(p.slot("k")->compensate);
    EXPECT_FALSE(p.slot("k")->error_on_fail);
    // No entry: what it had stays.
    EXPECT_EQ(p.slot("b")->compensate, "kept");
    EXPECT_TRUE(p.slot("b")->error_on_fail);
    EXPECT_FALSE(p.slot("src")->compensate);
    // The unknown id was skipped and no slot was added for it.
    EXPECT_EQ(p.slot("ghost"), nullptr);
}

TEST(BuildPipeline, TheBackPressureSeesTheSinkFamiliesOfABuiltRoute) {
    // The names are written as aliases, one with a leading blank, and spread over two sinks, so
    // the result depends on names being normalised and gathered from both.
    auto built = build(pipeline("src", {src(), sink("k1", {" PG", "push"}), sink("k2", {"ch"})},
                                {edge("src", "k1"), edge("src", "k2")}));
    ASSERT_TRUE(built) << built.error().fmt();
    // " PG" comes out as postgres and "ch" as clickhouse. The result does not follow the order in
    // which the route lists them, which would put postgres first.
    EXPECT_EQ(sinks::sink_target_kind(executor::reachable_sink_kinds(**built)),
              (std::vector<std::string>{"push", "clickhouse", "postgres"}));
}

}  // namespace
}  // namespace kelm::pipeline::compile
