// Port rules, link resolution, compensation targets and error-port modes.
#include "engine/check/check_test_support.hpp"

namespace kelm::pipeline::check {
namespace {

using testing::expect_golden;
using testing::GoldenCase;

// An expected line reads node, edge, message, with "-" where the finding names none; the issues
// come first, then the warnings. In the port case `w3` is listed twice because both of its ends
// break a rule, and the wire with the empty id is reported on the flow. `w2` is accepted, as a
// sink may send on its `error` port, and so is `w6`, as a `link_out` may have an input.
TEST(PortAndLinkChecks, GoldenFindings) {
    // In the second case the repeated "a" leaves no finding, while " a" with its space is a target
    // that does not exist. `lo2` and `lo3` have the wrong shape, but the null of `lo4` is an empty
    // list and only warns. In the third case `lx` has 5 as its `links`, yet only its place on the
    // called tab is reported, and `lo` gets nothing for pointing at `in2`, which carries the error
    // itself.
    const std::vector<GoldenCase> cases = {
        {"port rules, one issue about each end at most",
         R"({"nodes":[{"id":"s","type":"source","match":"*"},{"id":"s2","type":"source","match":"b:*"},
            {"id":"k","type":"sink","sink":"push"},{"id":"f","type":"filter","when":"x"},
            {"id":"li","type":"link_in"},{"id":"lo","type":"link_out","links":["li"]}],
            "edges":[{"id":"w1","from":"s","to":"s2"},{"id":"w2","from":"k","to":"f","from_port":"error"},
                     {"id":"w3","from":"k","to":"li"},{"id":"w4","from":"s","to":"k","from_port":"error"},
                     {"id":"w5","from":"lo","to":"f"},{"id":"w6","from":"s","to":"lo"},{"id":"","from":"s","to":"f","from_port":"x"}]})",
         {"-|w1|source 's2' cannot have an input", "-|w3|sink 'k' is terminal and cannot have an output",
          "-|w3|`link_in` 'li' has no input wire: a `link_out` feeds it", "-|w4|a source only has the `out` port",
          "-|w5|`link_out` 'lo' has no output wire: list its targets in `links` instead",
          "-|-|a source only has the `out` port"},
         {}},
        {"link targets: repeated, missing, wrong kind, disabled; links of the wrong shape",
         R"({"nodes":[{"id":"s","type":"source","match":"*"},{"id":"a","type":"link_in"},{"id":"m","type":"filter","when":"x"},
            {"id":"off","type":"link_in","disabled":true},
            {"id":"lo","type":"link_out","links":["a","a"," a","m","off"]},
            {"id":"lo2","type":"link_out","links":"a"},{"id":"lo3","type":"link_out","links":["a",3]},
            {"id":"lo4","type":"link_out","links":null}],
            "edges":[{"from":"s","to":"lo"},{"from":"s","to":"lo2"},{"from":"s","to":"lo3"},{"from":"s","to":"lo4"},
                     {"from":"a","to":"m"}]})",
         {"lo|-|link target ' a' does not exist: pick another `link_in`",
          "lo|-|link target 'm' is a `filter`, not a `link_in`", "lo2|-|`links` must be a list of `link_in` node ids",
          "lo3|-|`links` must be a list of `link_in` node ids"},
         {"lo|-|link target 'off' is disabled (or on a disabled flow): this link carries nothing",
          "lo4|-|this `link_out` has no target: records reaching it are dropped. Link it to a `link_in`"}},
        {"link nodes on a sub-flow tab get only the sub-flow error",
         R"({"flows":[{"id":"main","name":"Main"},{"id":"sub","name":"Sub"}],
            "nodes":[{"id":"s","type":"source","match":"*"},{"id":"lo","type":"link_out","links":["in2"]},
                     {"id":"in","type":"subflow_in","flow":"sub"},{"id":"lx","type":"link_out","links":5,"flow":"sub"},
                     {"id":"in2","type":"link_in","flow":"sub"}],
            "edges":[{"from":"s","to":"lo"}]})",
         {"lx|-|a sub-flow cannot contain link nodes: link across tabs with `link_out` / `link_in` outside the "
          "sub-flow, or call the sub-flow with a `subflow` node",
          "in2|-|a sub-flow cannot contain link nodes: link across tabs with `link_out` / `link_in` outside the "
          "sub-flow, or call the sub-flow with a `subflow` node"},
         {"in|-|sub-flow 'sub' is never called: add a `subflow` node (or a `compensate`) that names it"}},
    };
    for (const auto& c : cases) expect_golden(c);
}

// No wire joins the tabs `a` and `b`; only the link from `to_ship` to `from_intake` carries the
// record across. One route must therefore come out, and it must span both tabs.
TEST(PortAndLinkChecks, LinkEdgesJoinTheRouteAfterTheDocumentWires) {
    auto result = check_flow(testing::flow_doc(
        R"({"flows":[{"id":"a"},{"id":"b"}],
            "nodes":[{"id":"s","type":"source","match":"*","flow":"a"},{"id":"to_ship","type":"link_out","links":["from_intake"],"flow":"a"},
                     {"id":"from_intake","type":"link_in","flow":"b"},{"id":"k","type":"sink","sink":"push","flow":"b"}],
            "edges":[{"id":"e1","from":"s","to":"to_ship"},{"id":"e2","from":"from_intake","to":"k"}]})"));
    // The streamed text is evaluated only when the check fails, so `front` is not called on an
    // empty list.
    EXPECT_TRUE(result.issues.empty()) << testing::finding_lines(result.issues).front();
    EXPECT_TRUE(result.warnings.empty());
    // Stops the test here when no route was built, because the next lines index the first one.
    ASSERT_EQ(result.route_inputs.size(), 1u);
    const auto& edges = result.route_inputs[0].pipeline.edges;
    // The link edge stands last although a record takes it before the wire to `k`: resolve_links
    // appends it once the document's wires are in place. The comparison is by position, so this
    // order is part of what is tested.
    const std::vector<Edge> expected = {
        {"s", "out", "to_ship"}, {"from_intake", "out", "k"}, {"to_ship", "out", "from_intake"}};
    EXPECT_EQ(edges, expected);
    // Holds nodes of both tabs, which shows that the walk from `s` follows link edges like wires.
    EXPECT_EQ(result.route_inputs[0].reached, (IdSet{"from_intake", "k", "s", "to_ship"}));
}

// `a` passes because both values are trimmed. `s` has an invalid `error_on` but no issue for it,
// since check_run_flags skips sources. `c` and `d` are reported by two passes, each in its own
// words. The 7 of `e` is ignored as `compensate`, while its list is refused as `error_on`; the
// blanks of `g` count as unset. `rev` has no wire either, but unlike `far` no warning is expected
// for it: `a` compensates with it.
TEST(RunFlagChecks, GoldenFindingsAndAcceptedFlags) {
    expect_golden({"compensate and error_on",
                   R"({"flows":[{"id":"main"},{"id":"other"}],
                      "nodes":[{"id":"s","type":"source","match":"*","compensate":"nope","error_on":"x"},
                       {"id":"a","type":"filter","when":"x","compensate":" rev ","error_on":" fail "},
                       {"id":"rev","type":"filter","when":"x"},
                       {"id":"b","type":"filter","when":"x","compensate":"b"},
                       {"id":"c","type":"filter","when":"x","compensate":"far","error_on":"FAIL"},
                       {"id":"far","type":"filter","when":"x","flow":"other"},
                       {"id":"d","type":"filter","when":"x","compensate":"s","error_on":true},
                       {"id":"e","type":"filter","when":"x","compensate":7,"error_on":["fail"]},
                       {"id":"g","type":"filter","when":"x","compensate":"","error_on":""},
                       {"id":"h","type":"filter","when":"x","compensate":"note"},{"id":"note","type":"comment"}],
                      "edges":[{"from":"s","to":"a"},{"from":"a","to":"b"},{"from":"b","to":"c"},{"from":"c","to":"d"},
                               {"from":"d","to":"e"},{"from":"e","to":"g"},{"from":"g","to":"h"}]})",
                   // The sub-flow pass judges `compensate` first, sources included.
                   {"s|-|`compensate` 'nope' is neither a node of flow 'main' (not a source) nor a flow",
                    "b|-|a node cannot compensate itself",
                    "c|-|`compensate` 'far' is neither a node of flow 'main' (not a source) nor a flow",
                    "d|-|`compensate` 's' is neither a node of flow 'main' (not a source) nor a flow",
                    "c|-|`compensate` 'far' is not a node of this flow", "c|-|`error_on` must be `all` or `fail`",
                    "d|-|`compensate` 's' is not a node of this flow", "d|-|`error_on` must be `all` or `fail`",
                    "e|-|`error_on` must be `all` or `fail`", "h|-|`compensate` 'note' is not a node of this flow"},
                   {"far|-|not connected to any source: it never runs"}});

    // The second half looks at what is stored. `a` pairs a good `compensate` with a bad
    // `error_on`, and its route is still built despite that issue.
    auto result = check_flow(testing::flow_doc(
        R"({"nodes":[{"id":"s","type":"source","match":"*"},
            {"id":"a","type":"filter","when":"x","compensate":" rev ","error_on":"bad"},
            {"id":"b","type":"filter","when":"x","error_on":"all"},{"id":"rev","type":"filter","when":"x"}],
            "edges":[{"from":"s","to":"a"},{"from":"a","to":"b"}]})"));
    ASSERT_EQ(result.route_inputs.size(), 1u);
    const auto& flags = result.route_inputs[0].run_flags;
    // Only `a` has an entry: the `all` of `b` is the default, and `rev` sets neither flag.
    ASSERT_EQ(flags.size(), 1u);
    // The name is stored trimmed, and the refused mode leaves the error flag false.
    EXPECT_EQ(flags.at("a"), (RunFlags{"rev", false}));
}

}  // namespace
}  // namespace kelm::pipeline::check
