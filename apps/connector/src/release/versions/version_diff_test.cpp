/*
 * Compares pairs of small flow documents parsed from text and checks the resulting JSON, either
 * whole as dumped text or at chosen JSON pointers. Many of the pairs come from one base document
 * with a piece of its text replaced, so a case shows little more than the edit it is about.
 * Definitions are built as values and handed over beside the documents. The last tests call
 * `json_identical` and `edge_key` directly; the table of cases also relies on `json_identical` to
 * judge its expected values, so a change to its rules reaches that table too.
 */
#include "release/versions/version_diff.hpp"

#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

namespace kelm::release::versions {
namespace {

using nlohmann::json;
using pipeline::model::FlowDoc;

// Parses a document and hands it over by value. A text that doesn't parse fails the running test
// with the text and the parser's message, but doesn't stop it: the caller goes on with an empty
// document, so later failures in the same test may only follow from this one.
FlowDoc doc_of(std::string_view text) {
    auto doc = FlowDoc::from_json_text(text);
    // The message is read only when parsing failed, because `error()` may not be called on a
    // result that holds a value.
    EXPECT_TRUE(doc) << text << ": " << (doc ? "" : doc.error().message);
    return doc ? std::move(*doc) : FlowDoc{};
}

// Definitions default to empty on both sides, so a test about nodes, edges or flows gets no
// differences from the catalogue or the lookups.
json diff_of(std::string_view from, std::string_view to, const Defs& from_defs = {}, const Defs& to_defs = {}) {
    return diff_versions(doc_of(from), from_defs, doc_of(to), to_defs);
}

// The cases edit this text by exact match, so its spacing and member order matter to them. It
// holds one edge with an id and one without, to reach both forms of edge key, and a second tab
// without nodes, for a node to move to. Node `a` has no label and `b` has one.
constexpr std::string_view kBase = R"({"flows":[{"id":"f1","name":"Press"},{"id":"f2","name":"Paint"}],)"
                                   R"("nodes":[{"id":"a","type":"source","flow":"f1","x":10,"y":20,"match":"m:*"},)"
                                   R"({"id":"b","type":"filter","flow":"f1","label":"Hot","when":"x > 1"}],)"
                                   R"("edges":[{"id":"e1","from":"a","to":"b"},{"from":"b","to":"a"}]})";

// Compares the dumped text and not single members, so it also fixes which members exist when
// nothing differs: each list is present and empty, and each count is present and 0. A new member
// in the result has to be added here.
TEST(VersionDiff, EqualDocumentsAreIdenticalWithEveryListEmpty) {
    const json diff = diff_of(kBase, kBase);
    EXPECT_EQ(diff.dump(),
              R"({"catalogue":{"added":[],"changed":[],"removed":[]},"doc":[],)"
              R"("edges":{"added":[],"changed":[],"removed":[]},"flows":{"added":[],"changed":[],"removed":[]},)"
              R"("identical":true,"lookups":{"added":[],"changed":[],"removed":[]},)"
              R"("nodes":{"added":[],"changed":[],"removed":[]},)"
              R"("summary":{"catalogue_changed":0,"edges_added":0,"edges_changed":0,"edges_removed":0,)"
              R"("flows_changed":0,"lookups_changed":0,"nodes_added":0,"nodes_changed":0,"nodes_removed":0}})");
}

// A case: the "to" document and what the diff says of it, as JSON pointers
// into the result with their expected values.
struct DiffCase {
    // Printed with each failure, as the cases share one test and would otherwise be hard to tell
    // apart.
    std::string name;
    std::string from;
    std::string to;
    // Only the places listed are checked; the rest of the result may hold anything. A case that
    // must rule something out therefore lists a zero count or an empty array.
    std::vector<std::pair<std::string, json>> expect;
};

// Runs the table below, building each pair of documents from the base text.
TEST(VersionDiff, Cases) {
    const std::string base(kBase);
    // Replaces the first occurrence of `from` in a fresh copy of the base, so edits don't add up
    // between cases. The text must occur exactly as written: `find` would otherwise give `npos`
    // and `replace` would throw `std::out_of_range`, ending the test.
    const auto with = [&](std::string_view from, std::string_view to) {
        std::string text = base;
        text.replace(text.find(from), from.size(), to);
        return text;
    };
    // Indexes into `changes` follow the byte order of field names, which puts `X` before `color`,
    // `colour`, `left` and `width`. Wires sharing an id are matched by equal content before
    // anything counts as changed: going from a>b and b>b to b>b alone must give a>b as removed,
    // where pairing by position would give one changed and one removed. Repeated nodes differ from
    // this: the earlier one is dropped, so a document with an older `b` ahead of the base's `b`
    // equals the base.
    const std::vector<DiffCase> cases = {
        {"a node only moved is changed, layout only, every change cosmetic",
         base,
         with(R"("x":10,"y":20)", R"("x":15,"y":25)"),
         {{"/nodes/changed/0/layout_only", true},
          {"/nodes/changed/0/changes", json::parse(R"([{"cosmetic":true,"field":"x","from":10,"to":15},)"
                                                   R"({"cosmetic":true,"field":"y","from":20,"to":25}])")},
          {"/nodes/changed/0/id", "a"},
          {"/summary/nodes_changed", 1},
          {"/identical", false}}},
        {"a move and a setting change is not layout only",
         base,
         with(R"("x":10,"y":20,"match":"m:*")", R"("x":11,"y":20,"match":"n:*")"),
         {{"/nodes/changed/0/layout_only", false},
          {"/nodes/changed/0/changes", json::parse(R"([{"cosmetic":false,"field":"match","from":"m:*","to":"n:*"},)"
                                                   R"({"cosmetic":true,"field":"x","from":10,"to":11}])")}}},
        {"width and color are cosmetic, X, left and colour are not",
         base,
         with(R"("x":10,)", R"("x":10,"width":3,"color":"red","X":1,"left":2,"colour":"blue",)"),
         {{"/nodes/changed/0/layout_only", false},
          {"/nodes/changed/0/changes/0/field", "X"},
          {"/nodes/changed/0/changes/0/cosmetic", false},
          {"/nodes/changed/0/changes/1/field", "color"},
          {"/nodes/changed/0/changes/1/cosmetic", true},
          {"/nodes/changed/0/changes/2/field", "colour"},
          {"/nodes/changed/0/changes/2/cosmetic", false},
          {"/nodes/changed/0/changes/3/field", "left"},
          {"/nodes/changed/0/changes/3/cosmetic", false},
          {"/nodes/changed/0/changes/4/field", "width"},
          {"/nodes/changed/0/changes/4/cosmetic", true}}},
        {"a node moved to another tab is changed on flow",
         base,
         with(R"("type":"filter","flow":"f1")", R"("type":"filter","flow":"f2")"),
         {{"/nodes/changed/0/changes", json::parse(R"([{"cosmetic":false,"field":"flow","from":"f1","to":"f2"}])")},
          {"/nodes/changed/0/flow", "f2"},
          {"/nodes/changed/0/label", "Hot"},
          {"/summary/nodes_added", 0},
          {"/summary/nodes_removed", 0}}},
        {"a node whose id changed is removed and added",
         base,
         with(R"({"id":"b","type":"filter")", R"({"id":"c","type":"filter")"),
         {{"/nodes/added", json::parse(R"([{"flow":"f1","id":"c","label":"Hot","type":"filter"}])")},
          {"/nodes/removed", json::parse(R"([{"flow":"f1","id":"b","label":"Hot","type":"filter"}])")},
          {"/nodes/changed", json::array()}}},
        {"an integer that becomes a float is a change",
         base,
         with(R"("x":10,)", R"("x":10.0,)"),
         {{"/nodes/changed/0/changes", json::parse(R"([{"cosmetic":true,"field":"x","from":10,"to":10.0}])")}}},
        {"null on one side and absent on the other is a change of null to null",
         with(R"("x":10,)", R"("x":10,"note":null,)"),
         base,
         {{"/nodes/changed/0/changes", json::parse(R"([{"cosmetic":false,"field":"note","from":null,"to":null}])")}}},
        {"of two nodes with one id only the later takes part",
         base,
         with(R"(,{"id":"b")", R"(,{"id":"b","type":"filter","when":"old"},{"id":"b")"),
         {{"/identical", true}}},
        {"labels fall back to name, title, then id",
         base,
         with(
             R"("nodes":[)",
             R"("nodes":[{"id":"n1","type":"t","label":"","name":"Named"},{"id":"n2","type":"t","label":7,"title":"Titled"},)"
             R"({"id":"n3","type":"t"},)"),
         {{"/nodes/added/0/label", "Named"}, {"/nodes/added/1/label", "Titled"}, {"/nodes/added/2/label", "n3"}}},
        {"an edge with an id whose end changed is one changed edge",
         base,
         with(R"({"id":"e1","from":"a","to":"b"})", R"({"id":"e1","from":"a","to":"a"})"),
         {{"/edges/changed", json::parse(R"([{"changes":[{"field":"to","from":"b","to":"a"}],)"
                                         R"("from":"a","id":"e1","to":"a"}])")},
          {"/summary/edges_added", 0}}},
        {"an edge without an id that is re-pointed is removed and added whole",
         base,
         with(R"({"from":"b","to":"a"})", R"({"from":"b","to":"b"})"),
         {{"/edges/added/0/to", "b"},
          {"/edges/removed/0/to", "a"},
          {"/edges/removed/0/from", "b"},
          {"/edges/changed", json::array()},
          {"/summary/edges_added", 1},
          {"/summary/edges_removed", 1}}},
        {"an edge without an id whose label changed is one changed edge",
         base,
         with(R"({"from":"b","to":"a"})", R"({"from":"b","to":"a","label":"x"})"),
         {{"/edges/changed/0/changes", json::parse(R"([{"field":"label","from":null,"to":"x"}])")},
          {"/summary/edges_added", 0},
          {"/summary/edges_removed", 0}}},
        {"a second wire with an edge's id is an added edge",
         base,
         with(R"({"id":"e1","from":"a","to":"b"})",
              R"({"id":"e1","from":"a","to":"b"},{"id":"e1","from":"b","to":"b"})"),
         {{"/edges/added/0/to", "b"},
          {"/edges/added/0/from", "b"},
          {"/summary/edges_added", 1},
          {"/summary/edges_changed", 0},
          {"/identical", false}}},
        {"of two wires with one id, the later removed is a removed edge",
         with(R"({"id":"e1","from":"a","to":"b"})",
              R"({"id":"e1","from":"a","to":"b"},{"id":"e1","from":"b","to":"b"})"),
         base,
         {{"/edges/removed/0/from", "b"},
          {"/summary/edges_removed", 1},
          {"/summary/edges_changed", 0},
          {"/identical", false}}},
        {"of two wires with one id, the earlier removed is that removed edge",
         with(R"({"id":"e1","from":"a","to":"b"})",
              R"({"id":"e1","from":"a","to":"b"},{"id":"e1","from":"b","to":"b"})"),
         with(R"({"id":"e1","from":"a","to":"b"})", R"({"id":"e1","from":"b","to":"b"})"),
         {{"/edges/removed", json::parse(R"([{"id":"e1","from":"a","from_port":"out","to":"b"}])")},
          {"/summary/edges_removed", 1},
          {"/summary/edges_changed", 0},
          {"/identical", false}}},
        {"of two wires with one id and ends, the one removed is the one listed",
         with(R"({"id":"e1","from":"a","to":"b"})",
              R"({"id":"e1","from":"a","to":"b","label":"x"},{"id":"e1","from":"a","to":"b","label":"y"})"),
         with(R"({"id":"e1","from":"a","to":"b"})", R"({"id":"e1","from":"a","to":"b","label":"y"})"),
         {{"/edges/removed/0/label", "x"}, {"/summary/edges_removed", 1}, {"/summary/edges_changed", 0}}},
        {"a wire written twice, once removed, is a removed edge",
         with(R"({"from":"b","to":"a"})", R"({"from":"b","to":"a"},{"from":"b","to":"a"})"),
         base,
         {{"/summary/edges_removed", 1}, {"/identical", false}}},
        {"renaming a tab is one changed flow",
         base,
         with(R"("name":"Paint")", R"("name":"Coat")"),
         {{"/flows/changed", json::parse(R"([{"changes":[{"field":"name","from":"Paint","to":"Coat"}],"id":"f2"}])")},
          {"/summary/flows_changed", 1}}},
        {"removing every tab lists each old id as removed",
         base,
         with(R"("flows":[{"id":"f1","name":"Press"},{"id":"f2","name":"Paint"}],)", ""),
         {{"/flows/removed", json::parse(R"(["f1","f2"])")}, {"/doc", json::array()}}},
        {"adding, removing and changing a tab count three",
         base,
         with(R"({"id":"f1","name":"Press"},{"id":"f2","name":"Paint"})",
              R"({"id":"f1","name":"Pressing"},{"id":"f3","name":"Pack"})"),
         {{"/flows/added", json::parse(R"(["f3"])")},
          {"/flows/removed", json::parse(R"(["f2"])")},
          {"/summary/flows_changed", 3}}},
        {"a changed top-level member is listed in doc and is no longer identical",
         base,
         with(R"("edges":[)", R"("mocks":{"erp":{}},"edges":[)"),
         {{"/doc", json::parse(R"([{"field":"mocks","from":null,"to":{"erp":{}}}])")},
          {"/summary/nodes_changed", 0},
          {"/identical", false}}},
    };
    // Each case is compared once and its pointers are then looked up in that one result.
    for (const DiffCase& c : cases) {
        const json diff = diff_of(c.from, c.to);
        for (const auto& [pointer, value] : c.expect) {
            const json::json_pointer at(pointer);
            // An absent pointer ends the whole test, later cases included, because `at` below
            // would throw on it. A wrong value is only recorded, so one run shows each mismatch up
            // to that point.
            ASSERT_TRUE(diff.contains(at)) << c.name << ": no " << pointer << " in " << diff.dump();
            // Plain `==` on JSON values takes 10 and 10.0 as equal, and would let the case of an
            // integer turned float pass with the wrong kind of number in the result.
            EXPECT_TRUE(json_identical(diff.at(at), value))
                << c.name << ": " << pointer << " is " << diff.at(at).dump() << ", expected " << value.dump();
        }
    }
}

// Five thousand copies of one wire, one dropped: one removed edge (each
// copy found by its count, not by a search over the copies before it).
TEST(VersionDiff, ManyCopiesOfOneWire) {
    // Builds the inside of an edges array with `n` equal wires, the comma going before each one
    // but the first.
    const auto wires_of = [](int n) {
        std::string out;
        for (int i = 0; i < n; ++i) out += std::string(i == 0 ? "" : ",") + R"({"id":"e","from":"a","to":"b"})";
        return out;
    };
    const std::string wires = wires_of(5000);
    // Wraps the wires in a document that has both of their end nodes.
    const auto doc = [](const std::string& edges) {
        return R"({"flows":[{"id":"f1","name":"F"}],"nodes":[{"id":"a","type":"source"},{"id":"b","type":"sink"}],)"
               R"("edges":[)" +
               edges + "]}";
    };
    // 4999 copies pair up with equal ones and one is left over. As the copies don't differ, it can
    // only be a removal, never a change.
    const json diff = diff_of(doc(wires), doc(wires_of(4999)));
    EXPECT_EQ(diff["summary"]["edges_removed"], 1);
    EXPECT_EQ(diff["summary"]["edges_changed"], 0);
    EXPECT_TRUE(diff_of(doc(wires), doc(wires))["identical"].get<bool>());
}

// Gives the definitions one change of each kind, while both sides use the same document, so the
// differences found come from the definitions alone.
TEST(VersionDiff, DefinitionsByNameExampleAndColumnOrder) {
    Defs from;
    from.catalogue = {
        EventType{
            .name = "press.cycle", .description = "one cycle", .owner = "ops", .schema = json{{"type", "object"}}},
        EventType{.name = "press.stop", .description = "stop", .owner = "ops", .schema = json::object()}};
    // `lines` stays the same on both sides and must not show up among the changed lookup tables.
    from.lookups = {LookupSchema{"shifts", LookupKind::xref, "codes", "planning", {"sku", "price"}},
                    LookupSchema{"lines", LookupKind::codelist, "", "", {"id"}}};
    Defs to = from;
    // Same name with another schema: the event type is changed, not removed and added.
    to.catalogue[0].schema = json{{"type", "object"}, {"required", json::array({"id"})}};
    // Drops `press.stop`, leaving `press.cycle` at index 0.
    to.catalogue.erase(to.catalogue.begin() + 1);
    to.catalogue.push_back(EventType{.name = "paint.done", .description = "", .owner = "", .schema = json::object()});
    // The same two columns in another order. Column order is part of a table's definition, so this
    // alone makes `shifts` changed.
    to.lookups[0].columns = {"price", "sku"};
    // Apps take no part.
    to.apps = json{{"schema", 1}, {"apps", {{"a", {{"id", "a"}}}}}};

    const json diff = diff_of(kBase, kBase, from, to);
    EXPECT_EQ(diff["catalogue"].dump(),
              R"({"added":["paint.done"],"changed":["press.cycle"],"removed":["press.stop"]})");
    EXPECT_EQ(diff["lookups"].dump(), R"({"added":[],"changed":["shifts"],"removed":[]})");
    // One added, one changed and one removed event type add up to 3; `catalogue_changed` counts
    // all three lists despite its name.
    EXPECT_EQ(diff["summary"]["catalogue_changed"], 3);
    EXPECT_EQ(diff["summary"]["lookups_changed"], 1);
    EXPECT_FALSE(diff["identical"].get<bool>());

    // Above, other differences already made the result not identical, which would hide an effect
    // of the apps. Here they are the sole difference, and the versions must still count as
    // identical.
    Defs apps_only;
    apps_only.apps = to.apps;
    EXPECT_TRUE(diff_of(kBase, kBase, Defs{}, apps_only)["identical"].get<bool>());
}

// An event type whose schema says 1.0 where it said 1 has changed, as the
// versions' content hashes already tell.
TEST(VersionDiff, AnEventTypeChangesWithTheKindOfANumber) {
    Defs from;
    from.catalogue = {EventType{
        .name = "press.cycle", .description = "d", .owner = "o", .schema = json::parse(R"({"maximum": 1})")}};
    Defs to = from;
    // With plain `==` the two schemas would be equal and the event type would go unreported,
    // although the versions hash differently.
    to.catalogue[0].schema = json::parse(R"({"maximum": 1.0})");
    const json diff = diff_of(kBase, kBase, from, to);
    EXPECT_EQ(diff["catalogue"].dump(), R"({"added":[],"changed":["press.cycle"],"removed":[]})");
    EXPECT_FALSE(diff["identical"].get<bool>());
    EXPECT_TRUE(diff_of(kBase, kBase, from, from)["identical"].get<bool>());
}

// The input members are written out of order on purpose, `to` before `id` and `type` before `id`,
// and the dumped text must come out sorted.
TEST(VersionDiff, EveryObjectIsWrittenInKeyOrder) {
    const json diff = diff_of(R"({"nodes":[],"edges":[]})", R"({"nodes":[{"type":"t","id":"n","zeta":{"b":1,"a":2}}],)"
                                                            R"("edges":[{"to":"n","id":"e","from":"n","z":1}]})");
    // An added edge is listed whole: the unknown member `z` is kept, and `from_port` appears as
    // `out` though the input doesn't give it.
    EXPECT_EQ(diff["edges"]["added"].dump(), R"([{"from":"n","from_port":"out","id":"e","to":"n","z":1}])");
    // An added node is only summarised, so `zeta` is left out. With no flow given, `flow` is an
    // empty string, and the label falls back to the id.
    EXPECT_EQ(diff["nodes"]["added"].dump(), R"([{"flow":"","id":"n","label":"n","type":"t"}])");
}

TEST(JsonIdentical, NumbersDifferByKindNotBySignedness) {
    EXPECT_FALSE(json_identical(json(1), json(1.0)));
    // The parser reads 3 as unsigned while code may build it as signed, so telling them apart
    // would report changes between equal documents.
    EXPECT_TRUE(json_identical(json(std::int64_t{3}), json(std::uint64_t{3})));
    // The signs differ, so a comparison that ignores signedness must still look at the value.
    EXPECT_FALSE(json_identical(json(-1), json(std::uint64_t{1})));
    // Array elements are compared by position, not as a set.
    EXPECT_FALSE(json_identical(json::parse("[1,2]"), json::parse("[2,1]")));
    EXPECT_TRUE(json_identical(json::parse(R"({"a":[1,{"b":null}]})"), json::parse(R"({"a":[1,{"b":null}]})")));
}

TEST(EdgeKey, IdElseEndsWithPortOutWhenMissing) {
    EXPECT_EQ(edge_key(json{{"id", "e"}, {"from", "a"}, {"to", "b"}}), "e");
    // An empty id counts as no id; otherwise all such edges would share one key.
    EXPECT_EQ(edge_key(json{{"id", ""}, {"from", "a"}, {"to", "b"}}), "a[out]>b");
    // A port that isn't a string is treated like a missing one and becomes `out`.
    EXPECT_EQ(edge_key(json{{"from", "a"}, {"from_port", 3}, {"to", "b"}}), "a[out]>b");
    // A missing end leaves its place in the key empty instead of failing.
    EXPECT_EQ(edge_key(json{{"from", "a"}, {"from_port", "err"}}), "a[err]>");
}

}  // namespace
}  // namespace kelm::release::versions
