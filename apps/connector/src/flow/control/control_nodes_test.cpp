// Call inlining, its wiring and the rules of calls and compensation, seen
// through the sub-flow pass that walks a whole document.
#include "flow/control/control_nodes.hpp"

#include <algorithm>

#include <gtest/gtest.h>

#include <map>

#include <fmt/format.h>

#include "flow/control/control_test_support.hpp"
#include "flow/control/subflow_check.hpp"

namespace kelm::pipeline::control {
namespace {

using testing::edge_lines;
using testing::flow_doc;
using testing::issue_on;
using testing::node_lines;
using Lines = std::vector<std::string>;
using Issues = std::vector<FlowIssue>;

// A call node stays in the graph and acts as the entry to its copy: `c1::call` leads from it into
// `c1::in`, and what used to leave `c1` now leaves `c1::out`. The test pins node order, wire order
// and wire ids together, so a change to any of them shows up here.
TEST(ControlNodes, CallIsFollowedByItsCalleeCopyAndWiredThrough) {
    auto check = check_subflows(flow_doc(R"(
flows:
  - {id: main, name: Main}
  - {id: post_je, name: Post JE}
nodes:
  - {id: src, type: source, flow: main, match: "*"}
  - {id: c1, type: subflow, flow: main, calls: post_je}
  - {id: s, type: sink, flow: main, sink: hub}
  - {id: in, type: subflow_in, flow: post_je}
  - {id: build, type: transform, flow: post_je}
  - {id: out, type: subflow_out, flow: post_je}
edges:
  - {id: e1, from: src, to: c1}
  - {id: e2, from: c1, to: s}
  - {id: e3, from: in, to: build}
  - {id: e4, from: build, to: out}
)"));
    // The copies stand directly behind `c1` and ahead of `s`, although the document lists the
    // callee's nodes after `s`. They carry `@main`, the flow of the caller, while the originals of
    // `post_je` remain in the result under their plain ids and their own flow.
    EXPECT_EQ(node_lines(check.doc), (Lines{
                                         "src source @main",
                                         "c1 subflow @main",
                                         "c1::in subflow_in @main",
                                         "c1::build transform @main",
                                         "c1::out subflow_out @main",
                                         "s sink @main",
                                         "in subflow_in @post_je",
                                         "build transform @post_je",
                                         "out subflow_out @post_je",
                                     }));
    // Given wires come first and keep their ids and places; the added ones follow. `e2` is changed
    // in place: it was `c1 -> s` and now starts at `c1::out`, because the message that reaches `s`
    // is the one the callee hands back. `e1` still ends at `c1`, which passes it on through
    // `c1::call`.
    EXPECT_EQ(edge_lines(check.doc), (Lines{
                                         "e1: src.out -> c1",
                                         "e2: c1::out.out -> s",
                                         "e3: in.out -> build",
                                         "e4: build.out -> out",
                                         "c1::call: c1.out -> c1::in",
                                         "c1::e3: c1::in.out -> c1::build",
                                         "c1::e4: c1::build.out -> c1::out",
                                     }));
    EXPECT_TRUE(check.issues.empty());
    EXPECT_TRUE(check.warnings.empty());
    // Expanding a call moves copies into the caller's flow and neither adds a flow nor drops the
    // called one.
    ASSERT_EQ(check.doc.flows.size(), 2u);
}

// Two calls of one flow must not share nodes, so each prefix, `c1::` and `c2::`, gets a full set.
// The calls are also chained, which tests the rewiring where a wire both leaves one call and
// enters another.
TEST(ControlNodes, EachCallSiteGetsItsOwnCopy) {
    auto check = check_subflows(flow_doc(R"(
flows:
  - {id: main, name: Main}
  - {id: sub, name: Sub}
nodes:
  - {id: c1, type: subflow, flow: main, calls: sub}
  - {id: c2, type: subflow, flow: main, calls: sub}
  - {id: in, type: subflow_in, flow: sub}
  - {id: out, type: subflow_out, flow: sub}
edges:
  - {id: e1, from: c1, to: c2}
  - {id: w, from: in, to: out}
)"));
    EXPECT_EQ(node_lines(check.doc), (Lines{
                                         "c1 subflow @main",
                                         "c1::in subflow_in @main",
                                         "c1::out subflow_out @main",
                                         "c2 subflow @main",
                                         "c2::in subflow_in @main",
                                         "c2::out subflow_out @main",
                                         "in subflow_in @sub",
                                         "out subflow_out @sub",
                                     }));
    // Only the start of `e1` moves, from `c1` to `c1::out`; its end stays on the node `c2`, whose
    // own `c2::call` wire carries on into the copy. Moving the end as well would bypass the call
    // node. The shared callee wire `w` appears once as given and once per call site under that
    // site's prefix.
    EXPECT_EQ(edge_lines(check.doc), (Lines{
                                         "e1: c1::out.out -> c2",
                                         "w: in.out -> out",
                                         "c1::call: c1.out -> c1::in",
                                         "c1::w: c1::in.out -> c1::out",
                                         "c2::call: c2.out -> c2::in",
                                         "c2::w: c2::in.out -> c2::out",
                                     }));
    EXPECT_TRUE(check.issues.empty());
}

// The call's `error` wire catches failures of callee nodes without one of
// their own, down through nested calls; its `error_on` goes with the wire,
// while a node wired on its own keeps its own setting.
TEST(ControlNodes, CallErrorWireReachesNodesWithoutTheirOwn) {
    // The callee `a` mixes the cases that matter: `risky` has no error wire, `guarded` has one to
    // `own`, and `k` is itself a call, into `b`. Only `c1` sets `error_on`, so each other node
    // that shows it in the result must have received it from the call.
    auto check = check_subflows(flow_doc(R"(
flows:
  - {id: main, name: Main}
  - {id: a, name: A}
  - {id: b, name: B}
nodes:
  - {id: c1, type: subflow, flow: main, calls: a, error_on: fail}
  - {id: dlq, type: sink, flow: main, sink: storage}
  - {id: ain, type: subflow_in, flow: a}
  - {id: risky, type: http, flow: a}
  - {id: guarded, type: http, flow: a}
  - {id: k, type: subflow, flow: a, calls: b}
  - {id: aout, type: subflow_out, flow: a}
  - {id: own, type: sink, flow: a, sink: storage}
  - {id: bin, type: subflow_in, flow: b}
  - {id: x, type: sql, flow: b}
  - {id: bout, type: subflow_out, flow: b}
edges:
  - {id: e1, from: c1, from_port: error, to: dlq}
  - {id: a1, from: ain, to: risky}
  - {id: a2, from: risky, to: guarded}
  - {id: a3, from: guarded, to: k}
  - {id: a4, from: guarded, from_port: error, to: own}
  - {id: a5, from: k, to: aout}
  - {id: b1, from: bin, to: x}
  - {id: b2, from: x, to: bout}
)"));
    EXPECT_TRUE(check.issues.empty());
    // Expansion is depth first: `c1::k` is followed at once by its own copies, `c1::k::bin` to
    // `c1::k::bout`, before the walk returns to `c1::aout`. Flow `a` is also expanded in its own
    // right, hence the second family `k::bin`, `k::x` and `k::bout` under `@a`.
    EXPECT_EQ(node_lines(check.doc), (Lines{
                                         "c1 subflow @main",
                                         "c1::ain subflow_in @main",
                                         "c1::risky http @main",
                                         "c1::guarded http @main",
                                         "c1::k subflow @main",
                                         "c1::k::bin subflow_in @main",
                                         "c1::k::x sql @main",
                                         "c1::k::bout subflow_out @main",
                                         "c1::aout subflow_out @main",
                                         "c1::own sink @main",
                                         "dlq sink @main",
                                         "ain subflow_in @a",
                                         "risky http @a",
                                         "guarded http @a",
                                         "k subflow @a",
                                         "k::bin subflow_in @a",
                                         "k::x sql @a",
                                         "k::bout subflow_out @a",
                                         "aout subflow_out @a",
                                         "own sink @a",
                                         "bin subflow_in @b",
                                         "x sql @b",
                                         "bout subflow_out @b",
                                     }));
    // The error wires a call adds are numbered from 1 within that call, in the order of the
    // callee's nodes: `risky`, `k`, `own`. `guarded` is skipped since `a4` already handles its
    // failures, and neither `ain` nor `aout` takes one. `c1::k` first receives `c1::error::2` and
    // then hands the same target to `c1::k::x`. The plain `k` of flow `a` has no error wire, so
    // `k::x` gets none either. `e1` still starts at `c1`: unlike an `out` wire, an error wire is
    // not moved to the callee's output.
    EXPECT_EQ(edge_lines(check.doc), (Lines{
                                         "e1: c1.error -> dlq",
                                         "a1: ain.out -> risky",
                                         "a2: risky.out -> guarded",
                                         "a3: guarded.out -> k",
                                         "a4: guarded.error -> own",
                                         "a5: k::bout.out -> aout",
                                         "b1: bin.out -> x",
                                         "b2: x.out -> bout",
                                         "c1::call: c1.out -> c1::ain",
                                         "c1::a1: c1::ain.out -> c1::risky",
                                         "c1::a2: c1::risky.out -> c1::guarded",
                                         "c1::a3: c1::guarded.out -> c1::k",
                                         "c1::a4: c1::guarded.error -> c1::own",
                                         "c1::a5: c1::k::bout.out -> c1::aout",
                                         "c1::error::1: c1::risky.error -> dlq",
                                         "c1::error::2: c1::k.error -> dlq",
                                         "c1::error::3: c1::own.error -> dlq",
                                         "c1::k::call: c1::k.out -> c1::k::bin",
                                         "c1::k::b1: c1::k::bin.out -> c1::k::x",
                                         "c1::k::b2: c1::k::x.out -> c1::k::bout",
                                         "c1::k::error::1: c1::k::x.error -> dlq",
                                         "k::call: k.out -> k::bin",
                                         "k::b1: k::bin.out -> k::x",
                                         "k::b2: k::x.out -> k::bout",
                                     }));
    // Gathers just the nodes that carry `error_on`, so comparing whole maps also proves its
    // absence elsewhere: `c1::guarded`, the plain nodes of `a` and `b`, and the inputs and outputs
    // must not appear.
    std::map<std::string, std::string> error_on;
    for (const auto& node : check.doc.nodes)
        if (const auto it = node.extra.find("error_on"); it != node.extra.end())
            error_on[node.id] = it->second.get<std::string>();
    // `fail` travels with the error wires: the four copies listed are those that received a wire
    // to `dlq`, including `c1::k::x` two levels down.
    EXPECT_EQ(
        error_on,
        (std::map<std::string, std::string>{
            {"c1", "fail"}, {"c1::risky", "fail"}, {"c1::own", "fail"}, {"c1::k", "fail"}, {"c1::k::x", "fail"}}));
}

// Flows every rule case shares: `sub` is callable, `off` is disabled.
std::string rule_doc(std::string_view nodes, std::string_view edges = "") {
    // Doubled braces are literal braces to `fmt::format`; the two bare `{}` take the case's lines,
    // which therefore need the two-space list indentation themselves. `off` has a wired input and
    // output, so being disabled is the only thing that can stop a call to it. `other` starts empty
    // for cases to fill. The case's nodes go last, so `doc.nodes.back()` is the last node a case
    // gave.
    return fmt::format(R"(
flows:
  - {{id: main, name: Main}}
  - {{id: sub, name: Sub}}
  - {{id: off, name: Off, disabled: true}}
  - {{id: other, name: Other}}
nodes:
  - {{id: in, type: subflow_in, flow: sub}}
  - {{id: out, type: subflow_out, flow: sub}}
  - {{id: offin, type: subflow_in, flow: off}}
  - {{id: offout, type: subflow_out, flow: off}}
{}
edges:
  - {{id: w1, from: in, to: out}}
  - {{id: w2, from: offin, to: offout}}
{}
)",
                       nodes, edges);
}

// Each case is a small document whose complete list of issues is known. Since the whole list is
// compared, a case also fails when a second, unexpected issue turns up or when two issues swap
// places.
TEST(ControlNodes, RuleFindings) {
    // `nodes` and `edges` are YAML list lines pasted into `rule_doc`; an empty `expected` means
    // that the rule must stay silent.
    struct Case {
        const char* name;
        const char* nodes;
        const char* edges;
        Issues expected;
    };
    // Shared by the absent, blank and non-text cases and by the last one: a `calls` that gives no
    // usable text is treated as though it had not been written.
    const std::string needs_calls = "a `subflow` node needs `calls`: the id of the flow it runs";
    // Several cases fix which rule speaks when more than one could. A flow with neither input nor
    // output is told about the input. A source naming itself gets the message about sources, not
    // the one about compensating itself. A node that breaks both kinds of rule gets the
    // `compensate` issue before the `calls` one. Others fix what counts: disabled nodes are left
    // out both when inputs are counted and when the way from input to output is followed, and
    // surrounding blanks are cut, so `' sub '` finds `sub`.
    const Case cases[] = {
        {"calls absent", "  - {id: c, type: subflow, flow: main}", "", {issue_on("c", needs_calls)}},
        {"calls blank", "  - {id: c, type: subflow, flow: main, calls: '  '}", "", {issue_on("c", needs_calls)}},
        {"calls not a text", "  - {id: c, type: subflow, flow: main, calls: 7}", "", {issue_on("c", needs_calls)}},
        {"disabled node is not examined", "  - {id: c, type: subflow, flow: main, disabled: true}", "", {}},
        {"node of a disabled flow is not examined", "  - {id: c, type: subflow, flow: off, calls: nowhere}", "", {}},
        {"calls trimmed", "  - {id: c, type: subflow, flow: main, calls: ' sub '}", "", {}},
        {"no such flow",
         "  - {id: c, type: subflow, flow: main, calls: nowhere}",
         "",
         {issue_on("c", "there is no flow 'nowhere'")}},
        {"disabled flow",
         "  - {id: c, type: subflow, flow: main, calls: off}",
         "",
         {issue_on("c", "flow 'off' is disabled")}},
        {"package not installed",
         "  - {id: c, type: subflow, flow: main, calls: 'pkg:acme.tools/post'}",
         "",
         {issue_on("c",
                   "package sub-flow 'pkg:acme.tools/post' is not available: package 'acme.tools' is not installed (or "
                   "has no such sub-flow, or is inactive)")}},
        {"package reference without a sub-flow is a flow id",
         "  - {id: c, type: subflow, flow: main, calls: 'pkg:acme'}",
         "",
         {issue_on("c", "there is no flow 'pkg:acme'")}},
        {"two inputs",
         "  - {id: c, type: subflow, flow: main, calls: other}\n"
         "  - {id: i1, type: subflow_in, flow: other}\n"
         "  - {id: i2, type: subflow_in, flow: other}\n"
         "  - {id: o, type: subflow_out, flow: other}",
         "",
         {issue_on("c", "flow 'other' needs exactly one `subflow_in` node to be called (it has 2)")}},
        {"no input, no output: the input is named",
         "  - {id: c, type: subflow, flow: main, calls: other}\n"
         "  - {id: t, type: transform, flow: other}",
         "",
         {issue_on("c", "flow 'other' needs exactly one `subflow_in` node to be called (it has 0)")}},
        {"a disabled input does not count",
         "  - {id: c, type: subflow, flow: main, calls: other}\n"
         "  - {id: i1, type: subflow_in, flow: other, disabled: true}\n"
         "  - {id: i2, type: subflow_in, flow: other}\n"
         "  - {id: o, type: subflow_out, flow: other}",
         "  - {id: x, from: i2, to: o}",
         {}},
        {"only a disabled input",
         "  - {id: c, type: subflow, flow: main, calls: other}\n"
         "  - {id: i1, type: subflow_in, flow: other, disabled: true}\n"
         "  - {id: o, type: subflow_out, flow: other}",
         "  - {id: x, from: i1, to: o}",
         {issue_on("c", "flow 'other' needs exactly one `subflow_in` node to be called (it has 0)")}},
        {"no output",
         "  - {id: c, type: subflow, flow: main, calls: other}\n"
         "  - {id: i, type: subflow_in, flow: other}",
         "",
         {issue_on("c", "flow 'other' needs exactly one `subflow_out` node to be called (it has 0)")}},
        {"output not wired from the input",
         "  - {id: c, type: subflow, flow: main, calls: other}\n"
         "  - {id: i, type: subflow_in, flow: other}\n"
         "  - {id: t, type: transform, flow: other}\n"
         "  - {id: o, type: subflow_out, flow: other}",
         "  - {id: x, from: i, to: t}\n"
         "  - {id: y, from: o, to: t}",
         {issue_on("c", "`subflow_out` of flow 'other' is not reachable from its `subflow_in`: wire them")}},
        {"output reached only through a disabled node",
         "  - {id: c, type: subflow, flow: main, calls: other}\n"
         "  - {id: i, type: subflow_in, flow: other}\n"
         "  - {id: t, type: transform, flow: other, disabled: true}\n"
         "  - {id: o, type: subflow_out, flow: other}",
         "  - {id: x, from: i, to: t}\n"
         "  - {id: y, from: t, to: o}",
         {issue_on("c", "`subflow_out` of flow 'other' is not reachable from its `subflow_in`: wire them")}},
        {"output wired onward",
         "  - {id: c, type: subflow, flow: main, calls: other}\n"
         "  - {id: i, type: subflow_in, flow: other}\n"
         "  - {id: o, type: subflow_out, flow: other}\n"
         "  - {id: s, type: sink, flow: other, sink: hub}",
         "  - {id: x, from: i, to: o}\n"
         "  - {id: y, from: o, to: s}",
         {issue_on("c", "`subflow_out` of flow 'other' is terminal: it cannot have an outgoing wire")}},
        {"compensate itself",
         "  - {id: n, type: http, flow: main, compensate: n}",
         "",
         {issue_on("n", "a node cannot compensate itself")}},
        {"compensate a source of the flow",
         "  - {id: src, type: source, flow: main, match: '*'}\n"
         "  - {id: n, type: http, flow: main, compensate: src}",
         "",
         {issue_on("n", "`compensate` 'src' is neither a node of flow 'main' (not a source) nor a flow")}},
        {"a source compensating itself",
         "  - {id: src, type: source, flow: main, match: '*', compensate: src}",
         "",
         {issue_on("src", "`compensate` 'src' is neither a node of flow 'main' (not a source) nor a flow")}},
        {"compensate a node of another flow",
         "  - {id: n, type: http, flow: main, compensate: undo}\n"
         "  - {id: undo, type: http, flow: other}",
         "",
         {issue_on("n", "`compensate` 'undo' is neither a node of flow 'main' (not a source) nor a flow")}},
        {"compensate a node of the flow",
         "  - {id: n, type: http, flow: main, compensate: ' undo '}\n"
         "  - {id: undo, type: http, flow: main}",
         "",
         {}},
        {"compensate names a node and a flow",
         "  - {id: n, type: http, flow: main, compensate: sub}\n"
         "  - {id: sub, type: http, flow: main}",
         "",
         {issue_on("n", "`compensate` 'sub' is both a node of flow 'main' and a flow: rename one")}},
        {"compensate a flow that cannot be called",
         "  - {id: n, type: http, flow: main, compensate: other}",
         "",
         {issue_on("n", "flow 'other' needs exactly one `subflow_in` node to be called (it has 0)")}},
        {"compensate a disabled flow",
         "  - {id: n, type: http, flow: main, compensate: off}",
         "",
         {issue_on("n", "flow 'off' is disabled")}},
        {"compensate blank or not a text",
         "  - {id: n, type: http, flow: main, compensate: ' '}\n"
         "  - {id: m, type: http, flow: main, compensate: 3}",
         "",
         {}},
        {"compensate first, then calls",
         "  - {id: c, type: subflow, flow: main, compensate: c}",
         "",
         {issue_on("c", "a node cannot compensate itself"), issue_on("c", needs_calls)}},
    };
    for (const auto& c : cases) {
        auto check = check_subflows(flow_doc(rule_doc(c.nodes, c.edges)));
        // The case name is printed on failure, as the loop gives every case the same source
        // position.
        EXPECT_EQ(check.issues, c.expected) << c.name;
    }
}

// A call that cannot be expanded must leave the graph usable: the node keeps its id and place, and
// the wire `e` still starts at `c`, since there is no `c::out` to move it to. Nodes of the
// disabled flow `off` remain in the result too; being disabled stops them from being examined, not
// from being listed.
TEST(ControlNodes, FailedCallKeepsItsNodeAndAddsNothingElse) {
    auto check = check_subflows(
        flow_doc(rule_doc("  - {id: c, type: subflow, flow: main, calls: off}", "  - {id: e, from: c, to: in}")));
    EXPECT_EQ(node_lines(check.doc), (Lines{
                                         "in subflow_in @sub",
                                         "out subflow_out @sub",
                                         "offin subflow_in @off",
                                         "offout subflow_out @off",
                                         "c subflow @main",
                                     }));
    // No `c::call` wire may appear, as its target would not exist.
    EXPECT_EQ(edge_lines(check.doc), (Lines{"w1: in.out -> out", "w2: offin.out -> offout", "e: c.out -> in"}));
}

// Compensating with a flow is turned into compensating with a node: the walk makes up a `subflow`
// node named after the compensated one plus `::comp` and expands it like a written call, so the
// usual copies and wires follow.
TEST(ControlNodes, CompensatingFlowRunsThroughACallOfItsOwn) {
    auto check = check_subflows(flow_doc(R"(
flows:
  - {id: main, name: Main}
  - {id: undo, name: Undo}
nodes:
  - {id: charge, type: http, flow: main, compensate: undo}
  - {id: uin, type: subflow_in, flow: undo}
  - {id: refund, type: http, flow: undo}
  - {id: uout, type: subflow_out, flow: undo}
edges:
  - {id: u1, from: uin, to: refund}
  - {id: u2, from: refund, to: uout}
)"));
    EXPECT_TRUE(check.issues.empty());
    EXPECT_TRUE(check.warnings.empty());
    // `compensate` of `charge` was the flow id `undo` and now names the node `charge::comp`. After
    // expansion it refers to a node in both forms of compensation, whether the document named a
    // node or a flow.
    EXPECT_EQ(node_lines(check.doc), (Lines{
                                         "charge http @main compensate=charge::comp",
                                         "charge::comp subflow @main",
                                         "charge::comp::uin subflow_in @main",
                                         "charge::comp::refund http @main",
                                         "charge::comp::uout subflow_out @main",
                                         "uin subflow_in @undo",
                                         "refund http @undo",
                                         "uout subflow_out @undo",
                                     }));
    // No wire joins `charge` to `charge::comp`; the `compensate` setting is the only link between
    // them. A wire here would make the undo steps part of the normal path.
    EXPECT_EQ(edge_lines(check.doc), (Lines{
                                         "u1: uin.out -> refund",
                                         "u2: refund.out -> uout",
                                         "charge::comp::call: charge::comp.out -> charge::comp::uin",
                                         "charge::comp::u1: charge::comp::uin.out -> charge::comp::refund",
                                         "charge::comp::u2: charge::comp::refund.out -> charge::comp::uout",
                                     }));
}

// A call node compensated by a flow whose callee has a node `comp` would put
// two nodes under one id: the call is told, not the callee's innocent node.
TEST(ControlNodes, ACompensatedCallWhoseCalleeHasANodeCompIsToldSo) {
    // `NAME` stands where the tested node id goes: once as the node's id and twice in the wires
    // around it. All three must change together, or the callee's output would no longer be
    // reachable and a different issue would be reported.
    const std::string doc = R"(
flows:
  - {id: main, name: Main}
  - {id: f, name: F}
  - {id: undo, name: Undo}
nodes:
  - {id: x, type: subflow, flow: main, calls: f, compensate: undo}
  - {id: fin, type: subflow_in, flow: f}
  - {id: NAME, type: http, flow: f}
  - {id: fout, type: subflow_out, flow: f}
  - {id: uin, type: subflow_in, flow: undo}
  - {id: uout, type: subflow_out, flow: undo}
edges:
  - {id: f1, from: fin, to: NAME}
  - {id: f2, from: NAME, to: fout}
  - {id: u1, from: uin, to: uout}
)";
    // `comp` clashes and `done` does not. The second round shows that the issue comes from the id
    // alone, not from a call that also has a compensating flow.
    for (const std::string name : {"comp", "done"}) {
        SCOPED_TRACE(name);
        std::string text = doc;
        // Searches from the start each time until no `NAME` is left. This ends only because
        // neither replacement contains `NAME` itself. `find` is case-sensitive, so the `name:`
        // keys of the flows are untouched.
        for (std::size_t at; (at = text.find("NAME")) != std::string::npos;) text.replace(at, 4, name);
        auto check = check_subflows(flow_doc(text));
        if (name == "comp") {
            // With the callee's node copied as `x::comp` and the compensating call also named
            // `x::comp`, wires and look-ups by id could not tell them apart. Exactly one issue is
            // expected, on `x`.
            EXPECT_EQ(check.issues, (Issues{issue_on("x",
                                                     "`compensate` names flow 'undo', and the flow this node calls has "
                                                     "a node 'comp': both would be 'x::comp' once sub-flows are "
                                                     "inlined; rename that node")}));
        } else {
            EXPECT_TRUE(check.issues.empty());
        }
    }
}

// Inside a copy, compensation names the copy's own node; a node that only
// compensates is copied too, with the chain it leads on to.
TEST(ControlNodes, CompensationInsideACalleeStaysInItsCopy) {
    // Nothing is wired to `refund`: only the `compensate` of `charge` leads there. `idle` is the
    // counterpart, with neither a wire nor a `compensate` pointing at it, and shows where copying
    // stops.
    auto check = check_subflows(flow_doc(R"(
flows:
  - {id: main, name: Main}
  - {id: sub, name: Sub}
nodes:
  - {id: c1, type: subflow, flow: main, calls: sub}
  - {id: in, type: subflow_in, flow: sub}
  - {id: charge, type: http, flow: sub, compensate: refund}
  - {id: refund, type: http, flow: sub}
  - {id: note, type: http, flow: sub}
  - {id: idle, type: http, flow: sub}
  - {id: out, type: subflow_out, flow: sub}
edges:
  - {id: w1, from: in, to: charge}
  - {id: w2, from: charge, to: out}
  - {id: w3, from: refund, to: note}
)"));
    EXPECT_TRUE(check.issues.empty());
    // `c1::idle` is missing while the original `idle` stays in `sub`: a call copies what the
    // callee's input leads to by wire or by compensation. The copy's setting is rewritten to
    // `c1::refund`; left as `refund` it would point at the node of flow `sub`, outside this call's
    // copy. The original keeps the plain name.
    EXPECT_EQ(node_lines(check.doc), (Lines{
                                         "c1 subflow @main",
                                         "c1::in subflow_in @main",
                                         "c1::charge http @main compensate=c1::refund",
                                         "c1::refund http @main",
                                         "c1::note http @main",
                                         "c1::out subflow_out @main",
                                         "in subflow_in @sub",
                                         "charge http @sub compensate=refund",
                                         "refund http @sub",
                                         "note http @sub",
                                         "idle http @sub",
                                         "out subflow_out @sub",
                                     }));
    const auto wires = edge_lines(check.doc);
    // Only this wire is looked up, since it hangs off a node reached by compensation alone;
    // without it `c1::note` would be copied but cut off.
    EXPECT_NE(std::ranges::find(wires, "c1::w3: c1::refund.out -> c1::note"), wires.end());
}

// Each flow is walked as a starting point of its own, so one cycle is reported once per way into
// it. The issue sits on the call that would re-enter a flow already being expanded, and its text
// lists the flows from the first entry to the repeat.
TEST(ControlNodes, CallCycles) {
    struct Case {
        const char* name;
        const char* doc;
        Issues expected;
    };
    // In the first case `m` opens `a`, and `m::x` would open it again. Starting from flow `a`
    // itself nothing is open yet, so `x` may still expand and only `x::x` is refused. In the
    // second, starting at `ca` opens `b`, then `a` through `ca::cb`, and `ca::cb::ca` would open
    // `b` again: hence `b`, `a`, `b`.
    const Case cases[] = {
        {"a flow calling itself",
         R"(
flows:
  - {id: main, name: Main}
  - {id: a, name: A}
nodes:
  - {id: m, type: subflow, flow: main, calls: a}
  - {id: in, type: subflow_in, flow: a}
  - {id: x, type: subflow, flow: a, calls: a}
  - {id: out, type: subflow_out, flow: a}
edges:
  - {id: e1, from: in, to: x}
  - {id: e2, from: x, to: out}
)",
         {issue_on("m::x", "sub-flow cycle: a \u2192 a"), issue_on("x::x", "sub-flow cycle: a \u2192 a")}},
        {"two flows calling each other",
         R"(
flows:
  - {id: main, name: Main}
  - {id: a, name: A}
  - {id: b, name: B}
nodes:
  - {id: m, type: subflow, flow: main, calls: a}
  - {id: ain, type: subflow_in, flow: a}
  - {id: ca, type: subflow, flow: a, calls: b}
  - {id: aout, type: subflow_out, flow: a}
  - {id: bin, type: subflow_in, flow: b}
  - {id: cb, type: subflow, flow: b, calls: a}
  - {id: bout, type: subflow_out, flow: b}
edges:
  - {id: e1, from: ain, to: ca}
  - {id: e2, from: ca, to: aout}
  - {id: e3, from: bin, to: cb}
  - {id: e4, from: cb, to: bout}
)",
         {issue_on("m::ca::cb", "sub-flow cycle: a \u2192 b \u2192 a"),
          issue_on("ca::cb::ca", "sub-flow cycle: b \u2192 a \u2192 b"),
          issue_on("cb::ca::cb", "sub-flow cycle: a \u2192 b \u2192 a")}},
    };
    for (const auto& c : cases) EXPECT_EQ(check_subflows(flow_doc(c.doc)).issues, c.expected) << c.name;
}

// main calls f1, each fK calls fK+1 up to f`last`.
model::FlowDoc call_chain(int last) {
    // The three sections are collected separately because the loop adds to all of them for every
    // flow, while the YAML needs each section in one piece. Node ids carry the flow's number,
    // which keeps them distinct over the whole document.
    std::string flows = "flows:\n  - {id: main, name: Main}\n";
    std::string nodes = "nodes:\n  - {id: m, type: subflow, flow: main, calls: f1}\n";
    std::string edges = "edges:\n";
    for (int k = 1; k <= last; ++k) {
        flows += fmt::format("  - {{id: f{0}, name: F{0}}}\n", k);
        nodes += fmt::format("  - {{id: in{0}, type: subflow_in, flow: f{0}}}\n", k);
        nodes += fmt::format("  - {{id: out{0}, type: subflow_out, flow: f{0}}}\n", k);
        // Flows before the last run input, call, output; the last has nothing to call and wires
        // its input straight to its output, which keeps it callable. For `last` = 2 that gives
        // `in1 -> k1 -> out1` and `in2 -> out2`.
        if (k < last) {
            nodes += fmt::format("  - {{id: k{0}, type: subflow, flow: f{0}, calls: f{1}}}\n", k, k + 1);
            edges +=
                fmt::format("  - {{id: a{0}, from: in{0}, to: k{0}}}\n  - {{id: b{0}, from: k{0}, to: out{0}}}\n", k);
        } else {
            edges += fmt::format("  - {{id: a{0}, from: in{0}, to: out{0}}}\n", k);
        }
    }
    return flow_doc(flows + nodes + edges);
}

// Depth counts calls, not flows including `main`: with `call_chain(8)` the calls are `m` and `k1`
// to `k7`, eight in all, and the innermost opens `f8`.
TEST(ControlNodes, EightNestedLevelsExpandANinthFails) {
    auto eight = check_subflows(call_chain(8));
    EXPECT_TRUE(eight.issues.empty());
    // The absence of issues alone would not show that the eighth level was really copied, so its
    // input node is looked up by its full id.
    const auto deepest = std::find_if(eight.doc.nodes.begin(), eight.doc.nodes.end(),
                                      [](const auto& n) { return n.id == "m::k1::k2::k3::k4::k5::k6::k7::in8"; });
    EXPECT_NE(deepest, eight.doc.nodes.end());

    // One issue is expected although every flow is walked by itself: starting from `f1` there are
    // just the eight calls `k1` to `k8`, which fit. Only the way through `m` needs a ninth.
    EXPECT_EQ(check_subflows(call_chain(9)).issues,
              (Issues{issue_on("m::k1::k2::k3::k4::k5::k6::k7::k8", "sub-flows nest deeper than 8 levels")}));
}

// `before` nodes ahead of a call of a two-node flow; the call node counts.
model::FlowDoc with_nodes_before_call(std::size_t before) {
    // Needs `before` of at least 2, because the callee's own two nodes are part of the count.
    model::FlowDoc doc;
    doc.flows.resize(2);
    doc.flows[0].id = "main";
    doc.flows[1].id = "sub";
    // A node's flow is not a field of its own but a member of `extra`, the same place `calls` is
    // set below.
    auto add = [&](std::string id, std::string type, std::string flow) {
        model::FlowNode n;
        n.id = std::move(id);
        n.type = std::move(type);
        n.extra["flow"] = std::move(flow);
        doc.nodes.push_back(std::move(n));
    };
    add("in", "subflow_in", "sub");
    add("out", "subflow_out", "sub");
    // Starts at the current size, 2, so that the fillers `n2` up to `n<before - 1>` bring the
    // total to exactly `before` ahead of `c`.
    for (std::size_t i = doc.nodes.size(); i < before; ++i) add(fmt::format("n{}", i), "transform", "main");
    add("c", "subflow", "main");
    doc.nodes.back().extra["calls"] = "sub";
    // Without this wire the call would be refused for an unreachable output, and the node limit
    // would not be what is tested.
    model::FlowEdge wire;
    wire.from = "in";
    wire.to = "out";
    doc.edges.push_back(wire);
    return doc;
}

// The count is taken when the call is met. With 4999 nodes ahead, the call is number 5000 and is
// allowed, and its two copies bring the result to 5002. With 5000 ahead it is number 5001 and is
// refused.
TEST(ControlNodes, NodeLimitCountsTheCallNode) {
    auto at_limit = check_subflows(with_nodes_before_call(kMaxExpandedNodes - 1));
    EXPECT_TRUE(at_limit.issues.empty());
    EXPECT_EQ(at_limit.doc.nodes.size(), kMaxExpandedNodes + 2);

    auto over = check_subflows(with_nodes_before_call(kMaxExpandedNodes));
    EXPECT_EQ(over.issues,
              (Issues{issue_on("c", "the flow expands to more than 5000 nodes once sub-flows are inlined")}));
    // The 5001 nodes are the given ones: a refused call keeps its own node and makes no copies.
    EXPECT_EQ(over.doc.nodes.size(), kMaxExpandedNodes + 1);
}

// A document of the flows `main` and `sub`, built node by node.
struct MainAndSub {
    // `main` is the first flow and so the default one; both flows exist before any node refers to
    // them.
    model::FlowDoc doc;
    MainAndSub() {
        doc.flows.resize(2);
        doc.flows[0].id = "main";
        doc.flows[1].id = "sub";
    }
    // The returned reference points into `doc.nodes` and lasts only until the next `add`, which
    // may move the vector's contents. Set further members at once, as the callers do.
    model::FlowNode& add(std::string id, std::string type, std::string flow) {
        model::FlowNode n;
        n.id = std::move(id);
        n.type = std::move(type);
        n.extra["flow"] = std::move(flow);
        doc.nodes.push_back(std::move(n));
        return doc.nodes.back();
    }
    void wire(std::string from, std::string port, std::string to) {
        model::FlowEdge e;
        // Numbered by position, `w0`, `w1` and so on; ids stay distinct as long as wires are only
        // appended.
        e.id = fmt::format("w{}", doc.edges.size());
        e.from = std::move(from);
        e.from_port = std::move(port);
        e.to = std::move(to);
        doc.edges.push_back(std::move(e));
    }
};

// A call with `error_wires` error wires into a flow of `callee_nodes` chained
// transforms.
model::FlowDoc with_error_wires_into(std::size_t error_wires, std::size_t callee_nodes) {
    // The callee gets `callee_nodes` + 1 wires: for 2 transforms, `in -> t0`, `t0 -> t1` and `t1
    // -> out`. That count is what the expected number of added wires relies on.
    MainAndSub built;
    auto& doc = built.doc;
    built.add("in", "subflow_in", "sub");
    std::string last = "in";
    for (std::size_t i = 0; i < callee_nodes; ++i) {
        built.add(fmt::format("t{}", i), "transform", "sub");
        built.wire(last, "out", doc.nodes.back().id);
        // `last` holds a copy of the id rather than a reference, since the next `add` may move the
        // nodes.
        last = doc.nodes.back().id;
    }
    built.add("out", "subflow_out", "sub");
    built.wire(last, "out", "out");
    built.add("c", "subflow", "main");
    doc.nodes.back().extra["calls"] = "sub";
    built.add("h", "transform", "main");
    // All of them join the same two nodes and differ only in their ids. They are not merged on
    // expansion: each is given to every transform of the callee, which is what makes the number
    // grow as a product.
    for (std::size_t i = 0; i < error_wires; ++i) built.wire("c", "error", "h");
    return doc;
}

// The second and third case lie on either side of the limit: one more error wire on the call means
// 58 more in the graph, 25,058 instead of 25,000. The last would need over 12 million wires; its
// 4,004 given nodes stay below the node limit, so the wire limit is the one that answers.
TEST(ControlNodes, ErrorWiresACallAddsAreBounded) {
    struct Case {
        std::size_t error_wires, callee_nodes;
        bool refused;
    };
    const Case cases[] = {
        {100, 10, false},
        // 1 call wire, 59 copied, 58 * 430 error wires: 25,000 exactly.
        {430, 58, false},
        {431, 58, true},
        {3000, 4000, true},
    };
    for (const auto& c : cases) {
        const auto doc = with_error_wires_into(c.error_wires, c.callee_nodes);
        auto checked = check_subflows(doc);
        // Given wires are kept, changed at most in where they start, so the difference in size is
        // exactly what the call added.
        const auto added = checked.doc.edges.size() - doc.edges.size();
        if (c.refused) {
            EXPECT_EQ(checked.issues,
                      (Issues{issue_on("c", "the flow expands to more than 25000 wires once sub-flows are inlined")}))
                << c.error_wires;
            // Zero, not merely a small number: the decision has to fall before the first wire or
            // copy is made, or a refused call would leave half a callee behind.
            EXPECT_EQ(added, 0u) << "a refused call adds nothing";
        } else {
            EXPECT_TRUE(checked.issues.empty()) << c.error_wires;
            // One call wire, the callee's own wires, and one error wire per pair of error wire and
            // transform. The callee's input and output take none. For the first case that is 1 +
            // 11 + 1000 = 1012.
            EXPECT_EQ(added, 1 + (c.callee_nodes + 1) + c.error_wires * c.callee_nodes) << c.error_wires;
        }
    }
}

// Each call copies its flow's nodes with their settings: a callee holding a
// large member called many times is refused before the copies pass the bound.
TEST(ControlNodes, TheSettingsCallsCopyAreBounded) {
    // `member_bytes` is the size of one text in the callee's output node and `calls` the number of
    // calls that copy it; their product decides. 100,000 bytes times 10 is about 1 MB and passes,
    // times 1000 is 100 MB and goes past 64 MiB (67,108,864 bytes). Even 1000 calls make about
    // 3,000 nodes and 2,000 added wires, so neither of the other limits interferes.
    struct Case {
        std::size_t member_bytes, calls;
        bool refused;
    };
    const Case cases[] = {{10, 1000, false}, {100'000, 10, false}, {100'000, 1000, true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.member_bytes << " bytes, " << c.calls << " calls");
        MainAndSub built;
        built.add("in", "subflow_in", "sub");
        built.add("out", "subflow_out", "sub").extra["note"] = std::string(c.member_bytes, 'x');
        built.wire("in", "out", "out");
        for (std::size_t i = 0; i < c.calls; ++i)
            built.add(fmt::format("c{}", i), "subflow", "main").extra["calls"] = "sub";
        auto checked = check_subflows(built.doc);
        // Asks only whether the issue occurs at all. How many calls fit before the bound is
        // reached depends on how settings are weighed, which this test leaves open.
        const bool refused = std::ranges::any_of(checked.issues, [](const auto& issue) {
            return issue.message ==
                   "the flow's settings grow past 64 MiB once sub-flows are inlined (each call copies its flow's "
                   "nodes)";
        });
        EXPECT_EQ(refused, c.refused);
        // Measures independently of the walk's own figure, by key length and dumped text, and
        // includes the given nodes. That is why the bound checked is 80 MiB and not 64. It still
        // has force: all 1000 copies of the large member would come to 100,000,000 bytes, above
        // the 83,886,080 allowed.
        std::size_t copied = 0;
        for (const auto& node : checked.doc.nodes)
            for (const auto& [key, value] : node.extra) copied += key.size() + value.dump().size();
        EXPECT_LT(copied, std::size_t{80} << 20);
    }
}

// Walked directly, the prefix and the stack come from the caller.
TEST(ControlNodes, WalkTakesThePrefixAndStackGiven) {
    // Without a whole-document pass around it, the walk handles only the nodes it is handed, here
    // the single call `c`, which `rule_doc` places last. The callee `sub` is still found, through
    // the document the expansion refers to.
    auto doc = flow_doc(rule_doc("  - {id: c, type: subflow, flow: main, calls: sub}"));
    Expansion exp(doc);
    std::vector<const model::FlowNode*> nodes = {&doc.nodes.back()};
    // None of these is a flow of the document. Eight entries put the call at the ninth level, and
    // as none of them is `sub`, no cycle is reported instead.
    const std::vector<std::string> stack = {"x1", "x2", "x3", "x4", "x5", "x6", "x7", "x8"};
    check_control_nodes(exp, nodes, "outer::", stack);
    // The issue carries the prefixed id, so a finding deep inside a call points at the copy and
    // not at the original node.
    EXPECT_EQ(exp.issues, (Issues{issue_on("outer::c", "sub-flows nest deeper than 8 levels")}));
    ASSERT_EQ(exp.nodes.size(), 1u);
    EXPECT_EQ(exp.nodes[0].id, "outer::c");

    // A fresh expansion is needed, since nodes, wires and issues accumulate in the one passed in
    // and the first already holds the refused call.
    Expansion shallow(doc);
    // With seven flows open the same call is the eighth and is expanded: `outer::c`,
    // `outer::c::in`, `outer::c::out`. The given prefix goes in front of the call's own, so ids
    // nest from the outside in.
    check_control_nodes(shallow, nodes, "outer::", std::span(stack).first(7));
    EXPECT_TRUE(shallow.issues.empty());
    ASSERT_EQ(shallow.nodes.size(), 3u);
    EXPECT_EQ(shallow.nodes[2].id, "outer::c::out");
}

}  // namespace
}  // namespace kelm::pipeline::control
