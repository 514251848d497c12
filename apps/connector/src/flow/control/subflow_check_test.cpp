// The sub-flow pass beyond the walk: sub-flows nobody calls, sink nodes
// without a target, and package sub-flows.
#include "flow/control/subflow_check.hpp"

#include <gtest/gtest.h>

#include "flow/control/control_test_support.hpp"

namespace kelm::pipeline::control {
namespace {

using testing::flow_doc;
using testing::issue_on;
using testing::node_lines;
using Lines = std::vector<std::string>;

// Spells the message out instead of sharing it with the code, so a change of wording shows up as a
// failed test.
FlowWarning never_called(std::string node_id, std::string_view flow) {
    return FlowWarning::on_node(
        std::move(node_id),
        "sub-flow '" + std::string(flow) + "' is never called: add a `subflow` node (or a `compensate`) that names it");
}

// Each flow but `main` is one case. `called` is reached through a `calls` text with spaces round
// it, `undo` through `compensate`, `lonely` by nobody, and `offcall` only by a disabled node.
// `off` has no caller either, but is itself disabled.
TEST(SubflowCheck, SubflowsNobodyCalls) {
    auto check = check_subflows(flow_doc(R"(
flows:
  - {id: main, name: Main}
  - {id: called, name: Called}
  - {id: undo, name: Undo}
  - {id: lonely, name: Lonely}
  - {id: offcall, name: Only a disabled caller}
  - {id: off, name: Off, disabled: true}
nodes:
  - {id: c, type: subflow, flow: main, calls: ' called '}
  - {id: n, type: http, flow: main, compensate: undo}
  - {id: d, type: subflow, flow: main, calls: offcall, disabled: true}
  - {id: i1, type: subflow_in, flow: called}
  - {id: o1, type: subflow_out, flow: called}
  - {id: i2, type: subflow_in, flow: undo}
  - {id: o2, type: subflow_out, flow: undo}
  - {id: i3, type: subflow_in, flow: lonely}
  - {id: i3b, type: subflow_in, flow: lonely, disabled: true}
  - {id: i4, type: subflow_in, flow: offcall}
  - {id: i5, type: subflow_in, flow: off}
edges:
  - {id: w1, from: i1, to: o1}
  - {id: w2, from: i2, to: o2}
)"));
    EXPECT_TRUE(check.issues.empty());
    // In document order. `i3b` adds no second warning for `lonely` because the node is disabled,
    // and `i5` is left out with its flow.
    EXPECT_EQ(check.warnings, (std::vector<FlowWarning>{never_called("i3", "lonely"), never_called("i4", "offcall")}));
}

// A repeated id is the validator's to refuse; the sub-flow pass reads each
// wire and each compensation once, however many copies an id has (10,000
// copies and wires took a minute).
TEST(SubflowCheck, ManyCopiesOfOneIdAreReadOnce) {
    // Large enough that work growing with the square of the copies shows as a slow test; no time
    // limit is asserted.
    constexpr int kCopies = 10000;
    nlohmann::json nodes = nlohmann::json::array({
        {{"id", "s"}, {"type", "subflow"}, {"flow", "m"}, {"calls", "f"}},
        {{"id", "i"}, {"type", "subflow_in"}, {"flow", "f"}},
        {{"id", "o"}, {"type", "subflow_out"}, {"flow", "f"}},
    });
    nlohmann::json edges = nlohmann::json::array({{{"id", "w"}, {"from", "i"}, {"to", "o"}}});
    // Each round repeats the ids `a`, `x` and `c` and adds a wire without an id from `a` to
    // itself. That gives 30,003 nodes and 10,001 wires, with `s`, `i`, `o` and `w` counted in.
    for (int i = 0; i < kCopies; ++i) {
        nodes.push_back({{"id", "a"}, {"type", "pass"}, {"flow", "m"}});
        nodes.push_back({{"id", "x"}, {"type", "source"}, {"flow", "m"}});
        nodes.push_back({{"id", "c"}, {"type", "pass"}, {"flow", "m"}, {"compensate", "x"}});
        edges.push_back({{"from", "a"}, {"to", "a"}});
    }
    const nlohmann::json doc = {{"flows", {{{"id", "m"}}, {{"id", "f"}}}}, {"nodes", nodes}, {"edges", edges}};
    // Goes through the text reader, so the repeated ids have to get past it before the sub-flow
    // pass sees them; the assertion shows that they do.
    auto read = core::read_json_text<FlowDoc>(doc.dump());
    ASSERT_TRUE(read) << read.error().with_path();
    const auto check = check_subflows(*read);
    // One issue for each copy of `c`: its target `x` exists in flow `m` but is a source, which
    // cannot be compensated with. The self-wires and the repeated ids add none.
    ASSERT_EQ(check.issues.size(), static_cast<std::size_t>(kCopies));
    EXPECT_EQ(check.issues[0].message, "`compensate` 'x' is neither a node of flow 'm' (not a source) nor a flow");
}

// Node `c` stands last in the document, yet its issue must come first, because the sinks are
// checked after the expansion. `s3` and `s4` have a `sink` that is not a text. `s5` passes since a
// single space is not empty, and `s7` is skipped as disabled.
TEST(SubflowCheck, SinkNodesWithoutATargetComeAfterTheCallIssues) {
    auto check = check_subflows(flow_doc(R"(
flows:
  - {id: main, name: Main}
nodes:
  - {id: s1, type: sink, flow: main}
  - {id: s2, type: sink, flow: main, sink: ''}
  - {id: s3, type: sink, flow: main, sink: 5}
  - {id: s4, type: sink, flow: main, sink: [hub]}
  - {id: s5, type: sink, flow: main, sink: ' '}
  - {id: s6, type: sink, flow: main, sink: hub}
  - {id: s7, type: sink, flow: main, disabled: true}
  - {id: c, type: subflow, flow: main}
)"));
    const std::string no_target = "sink node needs a target (`sink`)";
    EXPECT_EQ(check.issues, (std::vector<FlowIssue>{
                                issue_on("c", "a `subflow` node needs `calls`: the id of the flow it runs"),
                                issue_on("s1", no_target),
                                issue_on("s2", no_target),
                                issue_on("s3", no_target),
                                issue_on("s4", no_target),
                            }));
}

// Inlines one known package sub-flow as a tab named by its reference.
class OnePackage : public PackageSubflows {
public:
    // Mutable because `inline_into` is const; it lets a test see whether, and how often, the pass
    // asked for packages.
    mutable int calls = 0;
    // Adds the same tab whatever the document references, so a test that expects no inlining has
    // to look at `calls`.
    FlowDoc inline_into(const FlowDoc& doc) const override {
        ++calls;
        FlowDoc out = doc;
        out.flows.emplace_back();
        out.flows.back().id = "pkg:acme.gl/post";
        for (const char* type : {"subflow_in", "subflow_out"}) {
            model::FlowNode n;
            // Ids start with the reference and `::`, which keeps them apart from the document's
            // own ids and gives the wire below fixed ends to name.
            n.id = std::string("pkg:acme.gl/post::") + type;
            n.type = type;
            n.extra["flow"] = "pkg:acme.gl/post";
            out.nodes.push_back(std::move(n));
        }
        model::FlowEdge wire;
        wire.id = "pkg:acme.gl/post::w";
        wire.from = "pkg:acme.gl/post::subflow_in";
        wire.to = "pkg:acme.gl/post::subflow_out";
        out.edges.push_back(std::move(wire));
        return out;
    }
};

// `c` names the known package with a space in front, so it also shows that the prefix is looked
// for after trimming. `d` names a package that `OnePackage` does not add, so its reference stays
// unresolved.
TEST(SubflowCheck, PackageSubflowsAreInlinedOnlyWhenReferenced) {
    const auto doc = flow_doc(R"(
flows:
  - {id: main, name: Main}
nodes:
  - {id: c, type: subflow, flow: main, calls: ' pkg:acme.gl/post'}
  - {id: d, type: subflow, flow: main, calls: 'pkg:acme.ap/pay'}
)");
    const std::string missing =
        "package sub-flow 'pkg:acme.ap/pay' is not available: package 'acme.ap' is not installed (or has no such "
        "sub-flow, or is inactive)";

    OnePackage packages;
    auto check = check_subflows(doc, &packages);
    // One call serves the whole document, although two nodes hold a package reference.
    EXPECT_EQ(packages.calls, 1);
    EXPECT_EQ(check.issues, (std::vector<FlowIssue>{issue_on("d", missing)}));
    // The copy follows its call `c` and takes the caller's flow, with `c::` put before each id.
    // The tab that was added keeps its own nodes at the end, under their plain ids and their own
    // flow.
    EXPECT_EQ(node_lines(check.doc), (Lines{
                                         "c subflow @main",
                                         "c::pkg:acme.gl/post::subflow_in subflow_in @main",
                                         "c::pkg:acme.gl/post::subflow_out subflow_out @main",
                                         "d subflow @main",
                                         "pkg:acme.gl/post::subflow_in subflow_in @pkg:acme.gl/post",
                                         "pkg:acme.gl/post::subflow_out subflow_out @pkg:acme.gl/post",
                                     }));

    // No package installed: both references are reported.
    auto bare = check_subflows(doc);
    ASSERT_EQ(bare.issues.size(), 2u);
    EXPECT_EQ(bare.issues[1], issue_on("d", missing));

    // `main` does not start with `pkg:`, so the packages must not be asked even though they were
    // given. The outcome of the check does not matter here.
    OnePackage unused;
    check_subflows(flow_doc("nodes:\n  - {id: c, type: subflow, calls: main}\n"), &unused);
    EXPECT_EQ(unused.calls, 0);
}

}  // namespace
}  // namespace kelm::pipeline::control
