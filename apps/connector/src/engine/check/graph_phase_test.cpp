// Joins, loops, reach per source and what no source reaches; the route
// inputs built from them.
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "engine/check/check_test_support.hpp"

namespace kelm::pipeline::check {
namespace {

using testing::expect_golden;
using testing::GoldenCase;

// Must stay word for word the text that `warn_joins_without_fork` builds, because the golden lines
// compare whole messages.
constexpr std::string_view kNoFork =
    "nothing forks upstream of this join (a `map`, or one port wired to several nodes): it has no branches to wait "
    "for and passes its single frame through";

// Builds one golden line: node id, `-`, message, split by bars. A warning on the whole flow has
// `-` in place of the id too, as in the "no source node" line below.
std::string join_warning(std::string_view id) {
    return std::string(id) + "|-|" + std::string(kNoFork);
}

TEST(GraphChecks, JoinsWithoutAFork) {
    // Each case gives a name, a document, the expected issues, then the expected warnings. In the
    // first, fan-out is counted per node and port, so br's two ports have one wire each and br is
    // no fork; jb having two inputs changes nothing. In the second, s and f0 each have one port
    // wired to two nodes and m is a map, so j1 and j2 lie after a fork. j3 has no input and gets
    // both warnings, the join one first because that check runs first.
    const std::vector<GoldenCase> cases = {
        {"a branch's two ports are no fork; joins are warned in id order",
         R"({"nodes":[{"id":"s","type":"source","match":"*"},{"id":"br","type":"branch","branches":[{"port":"true","when":"x > 1"},{"port":"false","when":"x <= 1"}]},
            {"id":"f1","type":"filter","when":"x"},{"id":"f2","type":"filter","when":"x"},
            {"id":"jb","type":"join"},{"id":"ja","type":"join"}],
            "edges":[{"from":"s","to":"br"},{"from":"br","from_port":"true","to":"f1"},
                     {"from":"br","from_port":"false","to":"f2"},{"from":"f1","to":"jb"},{"from":"f2","to":"jb"},
                     {"from":"jb","to":"ja"}]})",
         {},
         {join_warning("ja"), join_warning("jb")}},
        {"a port wired twice several steps up, or a map, is a fork; a join with no input is warned",
         R"({"nodes":[{"id":"s","type":"source","match":"*"},{"id":"f0","type":"filter","when":"x"},
            {"id":"f1","type":"filter","when":"x"},{"id":"f2","type":"filter","when":"x"},
            {"id":"j1","type":"join"},{"id":"m","type":"map","over":"items"},{"id":"j2","type":"join"},
            {"id":"j3","type":"join"}],
            "edges":[{"from":"s","to":"f0"},{"from":"f0","to":"f1"},{"from":"f0","to":"f2"},{"from":"f1","to":"j1"},
                     {"from":"f2","to":"j1"},{"from":"s","to":"m"},{"from":"m","to":"j2"}]})",
         {},
         {join_warning("j3"), "j3|-|not connected to any source: it never runs"}},
    };
    for (const auto& c : cases) expect_golden(c);
}

TEST(GraphChecks, LoopsAndUnreachedNodes) {
    // Loops are found by removing nodes with no incoming wires left. In the first case s goes,
    // which lowers a's count from 2 to 1, and nothing more can be removed: a, b and c hold each
    // other, and d waits on c. That is why d is reported though it is not on the loop. In the link
    // case out's `links` entry acts as a wire to in. Without a source no route is walked, so m and
    // k are unreached, while bad already has an issue and is not warned again. For c0, the call
    // itself carries the warning, not its copies.
    const std::vector<GoldenCase> cases = {
        {"a loop reports its nodes and everything after it, in document order",
         R"({"nodes":[{"id":"s","type":"source","match":"*"},{"id":"d","type":"filter","when":"x"},
            {"id":"a","type":"filter","when":"x"},{"id":"b","type":"filter","when":"x"},
            {"id":"c","type":"filter","when":"x"}],
            "edges":[{"from":"s","to":"a"},{"from":"a","to":"b"},{"from":"b","to":"c"},{"from":"c","to":"a"},
                     {"from":"c","to":"d"}]})",
         {"d|-|the flow contains a cycle through this node", "a|-|the flow contains a cycle through this node",
          "b|-|the flow contains a cycle through this node", "c|-|the flow contains a cycle through this node"},
         {}},
        {"a link back upstream loops through the link nodes",
         R"({"nodes":[{"id":"s","type":"source","match":"*"},{"id":"in","type":"link_in"},
            {"id":"f","type":"filter","when":"x"},{"id":"out","type":"link_out","links":["in"]}],
            "edges":[{"from":"s","to":"f"},{"from":"in","to":"f"},{"from":"f","to":"out"}]})",
         {"in|-|the flow contains a cycle through this node: links count as wires, so a link back to an upstream "
          "`link_in` loops the record",
          "f|-|the flow contains a cycle through this node",
          "out|-|the flow contains a cycle through this node: links count as wires, so a link back to an upstream "
          "`link_in` loops the record"},
         {}},
        {"no source: nodes without issues are unreached, failed ones are not; a sub-flow tab never is",
         R"({"flows":[{"id":"main"},{"id":"sub"}],
            "nodes":[{"id":"m","type":"map","over":"items"},{"id":"k","type":"sink","sink":"push"},
                     {"id":"bad","type":"filter"},
                     {"id":"si","type":"subflow_in","flow":"sub"},{"id":"sf","type":"filter","when":"x","flow":"sub"}],
            "edges":[{"from":"m","to":"k"},{"from":"si","to":"sf"}]})",
         {"bad|-|invalid filter node: missing field `when`"},
         {"si|-|sub-flow 'sub' is never called: add a `subflow` node (or a `compensate`) that names it",
          "m|-|not connected to any source: it never runs", "k|-|not connected to any source: it never runs",
          "-|-|the flow has no source node: every record is unrouted and dropped"}},
        {"a call's copies on the caller's tab do not make it a sub-flow tab",
         R"({"flows":[{"id":"main"},{"id":"f"}],
            "nodes":[{"id":"s","type":"source","match":"*"},{"id":"k","type":"sink","sink":"push"},
                     {"id":"lonely","type":"filter","when":"x"},{"id":"c0","type":"subflow","calls":"f"},
                     {"id":"i","type":"subflow_in","flow":"f"},{"id":"o","type":"subflow_out","flow":"f"}],
            "edges":[{"from":"s","to":"k"},{"from":"i","to":"o"}]})",
         {},
         {"lonely|-|not connected to any source: it never runs", "c0|-|not connected to any source: it never runs"}},
        {"an empty document raises nothing", R"({"nodes":[],"edges":[]})", {}, {}},
    };
    for (const auto& c : cases) expect_golden(c);
}

TEST(RouteInputs, EachSourceCarriesWhatItReaches) {
    // Here k's `compensate` names undo, which no wire leads to, and k's error port leads to bad,
    // which fails its check for want of a `when`. Both sources reach k, and lone reaches nothing.
    auto result = check_flow(testing::flow_doc(
        R"({"nodes":[{"id":"t","type":"transform","backend":"dsl","script":"out.x = 1"},
            {"id":"s2","type":"source","match":"b:*"},{"id":"s1","type":"source","match":"a:*"},
            {"id":"lone","type":"source","match":"c:*"},
            {"id":"k","type":"sink","sink":"push","compensate":"undo"},{"id":"undo","type":"filter","when":"x"},
            {"id":"after","type":"sink","sink":"storage"},{"id":"bad","type":"filter"}],
            "edges":[{"from":"s1","to":"k"},{"from":"s1","to":"t"},{"from":"s2","to":"t"},{"from":"t","to":"k"},
                     {"from":"undo","to":"after"},{"from":"k","from_port":"error","to":"bad"}]})"));
    // Asserted rather than expected, because the lines below index the first three entries. They
    // follow the document order of the sources: s2, s1, lone.
    ASSERT_EQ(result.route_inputs.size(), 3u);

    const auto& s2 = result.route_inputs[0];
    EXPECT_EQ(s2.source_id, "s2");
    EXPECT_EQ(s2.match_key, "b:*");
    EXPECT_EQ(s2.pipeline.id, "b:*");
    EXPECT_EQ(s2.pipeline.entry, "s2");
    std::vector<std::string> ids;
    for (const auto& n : s2.pipeline.nodes) ids.push_back(node_spec_id(n));
    // Document order after the source's own pass node; a node that failed has no settings to carry.
    EXPECT_EQ(ids, (std::vector<std::string>{"s2", "t", "k", "undo", "after"}));
    // The source itself becomes a pass node at the head of its pipeline, which gives `entry` a
    // node to name.
    EXPECT_EQ(nodes::node_kind(s2.pipeline.nodes[0]), nodes::NodeKind::pass);
    // Wires keep document order and include the one to bad, although bad has no entry among the
    // nodes. The wires from s1 are absent, since s2 does not reach s1.
    const std::vector<Edge> s2_edges = {
        {"s2", "out", "t"}, {"t", "out", "k"}, {"undo", "out", "after"}, {"k", "error", "bad"}};
    EXPECT_EQ(s2.pipeline.edges, s2_edges);
    // undo and after are reached just through k's compensation. A node that the ordinary walk had
    // already reached would not be listed here.
    EXPECT_EQ(s2.compensation_only, (IdSet{"after", "undo"}));
    // Unlike the pipeline's nodes, `reached` keeps the failed node bad and also counts the
    // compensation steps.
    EXPECT_EQ(s2.reached, (IdSet{"after", "bad", "k", "s2", "t", "undo"}));
    // Of the nodes s2 reaches, k alone sets `compensate`.
    EXPECT_EQ(s2.run_flags.size(), 1u);

    const auto& s1 = result.route_inputs[1];
    // The same tail as for s2, with s1's two wires in front. k is reached both directly and
    // through t, yet its own wire to bad appears once.
    const std::vector<Edge> s1_edges = {
        {"s1", "out", "k"}, {"s1", "out", "t"}, {"t", "out", "k"}, {"undo", "out", "after"}, {"k", "error", "bad"}};
    EXPECT_EQ(s1.pipeline.edges, s1_edges);

    const auto& lone = result.route_inputs[2];
    EXPECT_EQ(lone.pipeline.nodes.size(), 1u);
    EXPECT_TRUE(lone.pipeline.edges.empty());
    EXPECT_TRUE(lone.run_flags.empty());
    EXPECT_TRUE(lone.compensation_only.empty());
    // The source is put in the set before the walk begins, so a source without wires still reaches
    // itself.
    EXPECT_EQ(lone.reached, (IdSet{"lone"}));

    EXPECT_EQ(result.failed_nodes, (IdSet{"bad"}));
    // Every node but bad, in document order. lone is here as well: the "never runs" check skips
    // sources.
    EXPECT_EQ(result.nodes_without_issues, (std::vector<std::string>{"t", "s2", "s1", "lone", "k", "undo", "after"}));
}

// Many sources sharing one long chain cost their product to check and
// compile, route by route: past the bound the flow is refused, and the
// routes after it are not walked.
TEST(RouteInputs, TheNodesAllRoutesReachTogetherAreBounded) {
    // Builds a chain f0, f1, ... with every source wired to f0, so each source reaches the whole
    // chain and the node total is close to sources times chain length.
    const auto sources_on_a_chain = [](int sources, int chain) {
        nlohmann::json nodes = nlohmann::json::array();
        nlohmann::json edges = nlohmann::json::array();
        for (int i = 0; i < chain; ++i) {
            nodes.push_back({{"id", fmt::format("f{}", i)}, {"type", "filter"}, {"when", "x"}});
            if (i > 0) edges.push_back({{"from", fmt::format("f{}", i - 1)}, {"to", fmt::format("f{}", i)}});
        }
        for (int i = 0; i < sources; ++i) {
            nodes.push_back({{"id", fmt::format("s{}", i)}, {"type", "source"}, {"match", fmt::format("s{}:*", i)}});
            edges.push_back({{"from", fmt::format("s{}", i)}, {"to", "f0"}});
        }
        // The last source also feeds a node of its own.
        nodes.push_back({{"id", "own"}, {"type", "filter"}, {"when", "x"}});
        // Gives the last source one node that no other reaches, which makes visible whether its
        // route was walked.
        edges.push_back({{"from", fmt::format("s{}", sources - 1)}, {"to", "own"}});
        return nlohmann::json{{"nodes", nodes}, {"edges", edges}}.dump();
    };
    const std::string refusal =
        "the sources reach more than 100000 nodes in all, counting a node once for each source that reaches it: "
        "split the flow, or let fewer sources share its nodes";
    // Each source counts itself and 260 filters: 300 x 261 + 1 = 78,301 nodes, below the bound of
    // 100,000.
    const auto within = check_flow(testing::flow_doc(sources_on_a_chain(300, 260)));
    EXPECT_TRUE(within.issues.empty());
    EXPECT_TRUE(within.warnings.empty());
    ASSERT_EQ(within.route_inputs.size(), 300u);
    // The 260 chain nodes, the source and `own`.
    EXPECT_EQ(within.route_inputs.back().reached.size(), 262u);

    // The refusal alone: a node of a route not walked is not "never runs".
    const auto past = check_flow(testing::flow_doc(sources_on_a_chain(400, 260)));
    // After 383 routes the total is 383 x 261 = 99,963, and the 384th brings it to 100,224, past
    // the bound. The walks stop there, so the refusal is raised once and not again for each later
    // source.
    ASSERT_EQ(past.issues.size(), 1u);
    EXPECT_EQ(past.issues[0].message, refusal);
    // `own` was not reached, but s399 was never walked, so nothing can be said about it;
    // `check_graph` skips the unreached warnings when the walks stop early.
    EXPECT_TRUE(past.warnings.empty());
    ASSERT_EQ(past.route_inputs.size(), 400u);
    // Routes after the stop still get an entry, holding just their source, so the number of route
    // inputs matches the number of sources.
    EXPECT_EQ(past.route_inputs.back().reached, (IdSet{"s399"}));
}

// The same product through fewer nodes: a branch of many ports, or one large
// script, shared by many sources is copied into every route with its wires
// and settings.
TEST(RouteInputs, TheWiresAndSettingsAllRoutesCopyTogetherAreBounded) {
    // The shared node must have the id `t` and its wires must lead to `k`, because the sources are
    // wired to `t` and the reach of three checked below counts source, `t` and `k`.
    const auto sources_sharing = [](int sources, const nlohmann::json& shared, const nlohmann::json& shared_edges) {
        nlohmann::json nodes = nlohmann::json::array({shared, {{"id", "k"}, {"type", "sink"}, {"sink", "push"}}});
        nlohmann::json edges = shared_edges;
        for (int i = 0; i < sources; ++i) {
            nodes.push_back({{"id", fmt::format("s{}", i)}, {"type", "source"}, {"match", fmt::format("s{}:*", i)}});
            edges.push_back({{"from", fmt::format("s{}", i)}, {"to", "t"}});
        }
        return nlohmann::json{{"nodes", nodes}, {"edges", edges}}.dump();
    };
    nlohmann::json ports = nlohmann::json::array();
    nlohmann::json port_wires = nlohmann::json::array();
    // Each port has a single wire, all to k, so one node brings 260 wires into every route without
    // adding nodes.
    for (int p = 0; p < 260; ++p) {
        ports.push_back({{"port", fmt::format("p{}", p)}, {"when", "x"}});
        port_wires.push_back({{"from", "t"}, {"from_port", fmt::format("p{}", p)}, {"to", "k"}});
    }
    const nlohmann::json branch = {{"id", "t"}, {"type", "branch"}, {"branches", ports}};
    // The long first line is a comment in the script, so it adds weight while the script stays
    // valid; otherwise the `within` run would report an issue.
    const nlohmann::json script = {{"id", "t"},
                                   {"type", "transform"},
                                   {"backend", "dsl"},
                                   {"script", "# " + std::string(100'000, 'x') + "\nout.x = 1"}};
    // The explicit `array` keeps this a list holding one wire; it has to be a list because the
    // source wires are appended to it.
    const nlohmann::json script_wire = nlohmann::json::array({{{"from", "t"}, {"to", "k"}}});
    // `within` and `past` are source counts on either side of a bound. For the branch, a route has
    // 260 + 1 wires: 300 routes make 78,300 and 400 would make 104,400, against 100,000. For the
    // script, about 100 KB a route gives some 30 MB for 300 and 70 MB for 700, against 64 MiB, or
    // 67,108,864 bytes. The node total stays small, at most 700 x 3 = 2,100, so that bound cannot
    // answer first.
    const struct {
        const char* name;
        nlohmann::json shared, shared_edges;
        int within, past;
        const char* refusal;
    } cases[] = {
        {"a branch of 260 ports", branch, port_wires, 300, 400,
         "the sources reach more than 100000 wires in all, counting a wire once for each source that reaches it: "
         "split the flow, or let fewer sources share its nodes"},
        {"a script of 100 KB", script, script_wire, 300, 700,
         "the nodes the sources reach weigh more than 64 MiB of settings in all, counting a node once for each "
         "source that reaches it: split the flow, or let fewer sources share its nodes"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto within = check_flow(testing::flow_doc(sources_sharing(c.within, c.shared, c.shared_edges)));
        // `front()` is evaluated just when the expectation fails, that is when there is at least
        // one issue to print.
        EXPECT_TRUE(within.issues.empty()) << within.issues.front().message;
        ASSERT_EQ(within.route_inputs.size(), static_cast<std::size_t>(c.within));
        EXPECT_EQ(within.route_inputs.back().reached.size(), 3u);

        const auto past = check_flow(testing::flow_doc(sources_sharing(c.past, c.shared, c.shared_edges)));
        // A single issue shows that the later routes neither add to the totals nor repeat the
        // refusal.
        ASSERT_EQ(past.issues.size(), 1u);
        EXPECT_EQ(past.issues[0].message, c.refusal);
        ASSERT_EQ(past.route_inputs.size(), static_cast<std::size_t>(c.past));
        // The last source lies beyond the stop in both cases, so its route holds itself and not
        // even the `t` it is wired to.
        EXPECT_EQ(past.route_inputs.back().reached, (IdSet{fmt::format("s{}", c.past - 1)}));
    }
}

}  // namespace
}  // namespace kelm::pipeline::check
