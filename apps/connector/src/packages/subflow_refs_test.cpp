/*
 * Checks the expansion of package references, the collection of uses and the deduplication of
 * references. Most tests build a small flow from YAML, run it against a package map made from one
 * shared payload, and compare the result as flat text lines, so that order, ids and rewritten
 * members are checked together. The payload holds a call cycle and entries that cannot be read, so
 * termination and skipping are covered by the same data.
 */
#include "packages/subflow_refs.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "core/core_test_support.hpp"
#include "packages/package_file_records.hpp"

namespace kelm::packages {
namespace {

using core::test_support::yaml_value;
using Lines = std::vector<std::string>;

// Three sub-flows: enrich calls its sibling tidy and compensates to undo;
// tidy calls enrich back; undo stands alone.
const char* const kPayload = R"(
manifest: {name: com.example.pack, version: 1.0.0, title: T, description: D, author: A, license: MIT, requires: 2.0.0}
contents:
  subflows:
    - id: enrich
      title: Enrich
      nodes:
        - {id: in, type: subflow_in}
        - {id: m, type: map, compensate: ' m2 '}
        - {id: m2, type: map, compensate: undo}
        - {id: m3, type: map, compensate: elsewhere}
        - {id: t, type: subflow, calls: ' tidy '}
        - {id: x, type: subflow, calls: 'pkg:com.other/thing'}
        - {id: out, type: subflow_out}
        - {type: map}
      edges:
        - {from: in, to: m}
        - {id: e2, from: m, from_port: err, to: out}
        - {from: 5}
    - id: tidy
      title: Tidy
      nodes:
        - {id: in, type: subflow_in}
        - {id: back, type: subflow, calls: enrich}
        - {id: out, type: subflow_out}
    - id: undo
      title: Undo
      nodes:
        - {id: in, type: subflow_in}
        - {id: out, type: subflow_out}
)";

// Builds a package from the shared payload. Passing a reason makes it inactive, which is enough
// for the expander to treat its references as unresolved.
std::shared_ptr<const InstalledPackage> installed(std::optional<std::string> inactive = std::nullopt) {
    auto package = std::make_shared<InstalledPackage>();
    package->payload = std::make_shared<const Payload>(yaml_value<Payload>(kPayload));
    package->record.manifest = package->payload->manifest;
    package->inactive = std::move(inactive);
    return package;
}

PackageMap one_package(std::optional<std::string> inactive = std::nullopt) {
    return {{"com.example.pack", installed(std::move(inactive))}};
}

FlowDoc doc(std::string_view yaml) {
    return yaml_value<FlowDoc>(yaml);
}

// One line per tab in document order; the package name appears only on tabs that carry that
// member, so a flow of the document itself is easy to tell from an inlined one.
Lines flow_lines(const FlowDoc& d) {
    Lines out;
    for (const auto& f : d.flows) {
        std::string line = f.id + " " + f.name;
        if (auto p = f.extra.find("package"); p != f.extra.end()) line += " package=" + p->second.get<std::string>();
        out.push_back(std::move(line));
    }
    return out;
}

// Each node must have a `flow` member, as at() throws without one. Calls and compensate are
// printed untrimmed, so kept spaces show in the comparison.
Lines node_lines(const FlowDoc& d) {
    Lines out;
    for (const auto& n : d.nodes) {
        std::string line = n.id + " @" + n.extra.at("flow").get<std::string>();
        if (auto c = n.extra.find("calls"); c != n.extra.end()) line += " calls=" + c->second.get<std::string>();
        if (auto c = n.extra.find("compensate"); c != n.extra.end())
            line += " compensate=" + c->second.get<std::string>();
        out.push_back(std::move(line));
    }
    return out;
}

Lines edge_lines(const FlowDoc& d) {
    Lines out;
    for (const auto& e : d.edges) out.push_back(e.id + ": " + e.from + "." + e.from_port + " -> " + e.to);
    return out;
}

// Tabs come in queue order: m2's compensate queues undo before t's call
// queues tidy.
TEST(ExpandPackageSubflows, InlinesSiblingsOnceEachWithTheirIdsRewritten) {
    // Both nodes name the same sub-flow, one with spaces around it. After trimming they are equal,
    // so enrich is inlined once.
    const auto expanded = expand_package_subflows(doc(R"(
nodes:
  - {id: c1, type: subflow, flow: main, calls: 'pkg:com.example.pack/enrich'}
  - {id: c2, type: subflow, flow: main, calls: '  pkg:com.example.pack/enrich '}
)"),
                                                  one_package());
    EXPECT_EQ(flow_lines(expanded), (Lines{"main Main", "pkg:com.example.pack/enrich Enrich package=com.example.pack",
                                           "pkg:com.example.pack/undo Undo package=com.example.pack",
                                           "pkg:com.example.pack/tidy Tidy package=com.example.pack"}));
    const std::string e = "pkg:com.example.pack/enrich";
    const std::string t = "pkg:com.example.pack/tidy";
    const std::string u = "pkg:com.example.pack/undo";
    // c2 keeps its spaces because only inlined nodes are rewritten. The m3 target is neither a
    // local node nor a sibling, and x names another package, so both stay as written. The map node
    // without an id gives no line, and back points to the enrich tab already there.
    EXPECT_EQ(node_lines(expanded),
              (Lines{"c1 @main calls=pkg:com.example.pack/enrich", "c2 @main calls=  pkg:com.example.pack/enrich ",
                     e + "#in @" + e, e + "#m @" + e + " compensate=" + e + "#m2",
                     e + "#m2 @" + e + " compensate=" + u, e + "#m3 @" + e + " compensate=elsewhere",
                     e + "#t @" + e + " calls=" + t, e + "#x @" + e + " calls=pkg:com.other/thing",
                     e + "#out @" + e, u + "#in @" + u, u + "#out @" + u, t + "#in @" + t,
                     t + "#back @" + t + " calls=" + e, t + "#out @" + t}));
    // The first edge has no id, so one is made from its ends and its port, "out" where none is
    // given. The edge with the number 5 as its source cannot be read and is dropped.
    EXPECT_EQ(edge_lines(expanded),
              (Lines{e + "#in.out->m: " + e + "#in.out -> " + e + "#m", e + "#e2: " + e + "#m.err -> " + e + "#out"}));
}

TEST(ExpandPackageSubflows, CompensateReferencesStartTheExpansionToo) {
    // The http node's compensate starts the expansion of undo, while the sink's calls member is
    // ignored and enrich gets no tab.
    const auto expanded = expand_package_subflows(doc(R"(
flows: [{id: main, name: Main}]
nodes:
  - {id: h, type: http, flow: main, compensate: 'pkg:com.example.pack/undo'}
  - {id: s, type: sink, flow: main, calls: 'pkg:com.example.pack/enrich'}
)"),
                                                  one_package());
    // `calls` counts only on a `subflow` node.
    EXPECT_EQ(flow_lines(expanded), (Lines{"main Main", "pkg:com.example.pack/undo Undo package=com.example.pack"}));
}

TEST(ExpandPackageSubflows, ReferencesThatDoNotResolveLeaveOnlyTheImplicitMainFlow) {
    struct Case {
        const char* name;
        const char* calls;
        PackageMap packages;
    };
    // Each of these is turned away by a lookup in inline_one: the package is not in the map, it is
    // inactive, it has no such sub-flow, or the text after "pkg:" has no slash, as in the last
    // two.
    const std::vector<Case> cases = {
        {"not installed", "pkg:com.missing.pack/enrich", one_package()},
        {"inactive", "pkg:com.example.pack/enrich", one_package("signature no longer valid")},
        {"no such sub-flow", "pkg:com.example.pack/nope", one_package()},
        {"no slash", "pkg:com.example.pack", one_package()},
        {"pkg: alone", "pkg:", one_package()},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto given = doc(R"(nodes: [{id: c, type: subflow, flow: main}])");
        given.nodes[0].extra["calls"] = c.calls;
        const auto expanded = expand_package_subflows(given, c.packages);
        // The text starts with "pkg:", so the expansion does begin and writes out the main flow,
        // even though nothing is inlined afterwards.
        EXPECT_EQ(flow_lines(expanded), (Lines{"main Main"}));
        EXPECT_EQ(node_lines(expanded), (Lines{std::string("c @main calls=") + c.calls}));
    }
}

TEST(ExpandPackageSubflows, DocumentsWithoutReferencesAndExpandedOnesAreLeftAlone) {
    // "local" lacks the prefix, so there is nothing to start from and not even the main flow is
    // added.
    const auto plain = doc(R"(nodes: [{id: c, type: subflow, calls: local}])");
    const auto same = expand_package_subflows(plain, one_package());
    EXPECT_TRUE(same.flows.empty());
    EXPECT_EQ(same.to_json_text(), plain.to_json_text());

    const auto once = expand_package_subflows(
        doc(R"(nodes: [{id: c, type: subflow, flow: main, calls: 'pkg:com.example.pack/undo'}])"), one_package());
    // The node still calls the reference on the second run, but its tab is now among the
    // document's flows and counts as known.
    EXPECT_EQ(expand_package_subflows(once, one_package()).to_json_text(), once.to_json_text());

    // A tab already named like the reference stops it from being inlined.
    const auto named = doc(R"(
flows: [{id: main, name: Main}, {id: 'pkg:com.example.pack/undo', name: Mine}]
nodes: [{id: c, type: subflow, flow: main, calls: 'pkg:com.example.pack/undo'}]
)");
    // The user's own tab "Mine" is kept and gets no nodes from the package.
    EXPECT_EQ(expand_package_subflows(named, one_package()).to_json_text(), named.to_json_text());
}

TEST(ExpandPackageSubflows, ForeignReferencesInsideAPackageAreFollowedOnTheNextRun) {
    auto packages = one_package();
    // The record and manifest stay at their defaults, since the expansion reads only the payload
    // and the inactive mark.
    auto other = std::make_shared<InstalledPackage>();
    other->payload = std::make_shared<const Payload>(yaml_value<Payload>(R"(
manifest: {name: com.other, version: 1.0.0, title: T, description: D, author: A, license: MIT, requires: 2.0.0}
contents:
  subflows: [{id: thing, title: Thing, nodes: [{id: in, type: subflow_in}]}]
)"));
    packages["com.other"] = other;
    const auto first = expand_package_subflows(
        doc(R"(nodes: [{id: c, type: subflow, flow: main, calls: 'pkg:com.example.pack/enrich'}])"), packages);
    // Main, enrich, undo and tidy. Node x in enrich calls com.other, but the first run queues only
    // siblings of the same package.
    EXPECT_EQ(first.flows.size(), 4U);
    // Now x is an ordinary node of the document given, so its reference is a starting point and
    // adds the fifth tab.
    const auto second = expand_package_subflows(first, packages);
    ASSERT_EQ(second.flows.size(), 5U);
    EXPECT_EQ(second.flows.back().id, "pkg:com.other/thing");
}

TEST(CollectFlowRefs, RecordsUsesInNodeOrderAndSkipsWhatDoesNotRun) {
    RefTargets targets;
    targets.subflows = {"pkg:p.q/a"};
    targets.openapi = {"p.q.spec"};
    targets.events = {"order.placed"};
    // Each node tests one rule. "both" names no flow and so falls to main, the first one, and its
    // two members give two records for the same target.
    const auto refs = collect_flow_refs(doc(R"(
flows:
  - {id: main, name: Main}
  - {id: off, name: Off, disabled: true}
nodes:
  - {id: both, type: subflow, calls: ' pkg:p.q/a ', compensate: 'pkg:p.q/a'}
  - {id: h, type: http, flow: main, openapi: 'p.q.spec#getOrder'}
  - {id: s, type: soap, flow: main, openapi: p.q.spec}
  - {id: h2, type: http, flow: main, openapi: other.spec}
  - {id: ev, type: event, flow: main, event_type: order.placed}
  - {id: v, type: validate, flow: main, schema: order.placed}
  - {id: v2, type: validate, flow: main, event_type: order.placed}
  - {id: note, type: comment, flow: main, compensate: 'pkg:p.q/a'}
  - {id: d, type: subflow, flow: main, calls: 'pkg:p.q/a', disabled: true}
  - {id: df, type: subflow, flow: main, calls: 'pkg:p.q/a', disabled: false}
  - {id: dx, type: subflow, flow: main, calls: 'pkg:p.q/a', disabled: 'yes'}
  - {id: inoff, type: subflow, flow: off, calls: 'pkg:p.q/a'}
  - {id: n, type: map, flow: main, calls: 'pkg:p.q/a', compensate: 7}
  - {id: h3, type: http, flow: main, openapi: 5}
)"),
                                        targets);
    // Missing are h2, whose document is no target; v2, as validate reads schema and not
    // event_type; the comment note; d, which is disabled; inoff, in a disabled flow; n, a map
    // whose calls does not count and whose compensate is a number; and h3, whose openapi is a
    // number. dx is present because the string 'yes' does not disable.
    EXPECT_EQ(refs, (std::vector<FlowRef>{{"both", "main", "pkg:p.q/a", "subflow"},
                                          {"both", "main", "pkg:p.q/a", "compensate"},
                                          {"h", "main", "p.q.spec", "openapi"},
                                          {"s", "main", "p.q.spec", "openapi"},
                                          {"ev", "main", "order.placed", "event"},
                                          {"v", "main", "order.placed", "event"},
                                          {"df", "main", "pkg:p.q/a", "subflow"},
                                          {"dx", "main", "pkg:p.q/a", "subflow"}}));
}

// Only references to packages are deduplicated, not uses. Both contexts append to the same vector,
// so the records stand in call order.
TEST(CollectFlowRefs, TwoNodesReferringToOneTargetGiveOneRecordEach) {
    std::vector<FlowRef> refs;
    FlowRefContext first{refs, "main", "a"};
    push_flow_ref(first, "openapi", "p.q.spec");
    FlowRefContext second{refs, "main", "b"};
    push_flow_ref(second, "openapi", "p.q.spec");
    EXPECT_EQ(refs, (std::vector<FlowRef>{{"a", "main", "p.q.spec", "openapi"}, {"b", "main", "p.q.spec", "openapi"}}));
}

TEST(AddPackageRef, KeepsTrimmedDistinctReferencesInFirstOrder) {
    std::vector<std::string> refs;
    // The second entry is stored trimmed, which makes the third a duplicate. "pkg" lacks the colon
    // and is dropped, whereas "pkg:" passes the prefix test although it names no package;
    // inline_one later ignores it for want of a slash.
    for (std::optional<std::string_view> text : std::vector<std::optional<std::string_view>>{
             std::nullopt, " pkg:a.b/x ", "pkg:a.b/x", "pkg", "local", "pkg:", "pkg:a.b/y"}) {
        add_package_ref(refs, text);
    }
    EXPECT_EQ(refs, (Lines{"pkg:a.b/x", "pkg:", "pkg:a.b/y"}));
}

}  // namespace
}  // namespace kelm::packages
