/*
 * Checks the way from a flow document to a draft and back, and the counts of unsaved changes. Most
 * tests build a live document from JSON text, make a draft of it, sometimes apply ops or plant a
 * broken entity, and then look at the tables, the document read back or the comparison with the
 * live flow. A draft nobody has edited must count zero changes, whatever normalising or renaming
 * its making involved.
 */
#include "collab/draft_doc.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "collab/collab_test_support.hpp"
#include "core/json_writer.hpp"

namespace kelm::collab {
namespace {

using nlohmann::json;
using test_support::doc_of;
using test_support::kLiveFlow;
using test_support::op_of;

TEST(DraftFromFlow, NumbersTabsThenNodesThenEdgesAndKeysEdgesWithoutId) {
    const Draft d = draft_flow_value(doc_of(
        R"({"flows":[{"id":"t2","name":"Two"},{"id":"t1","name":"One"}],)"
        R"("nodes":[{"id":"n3","type":"x","flow":"t1"},{"id":"n1","type":"x","flow":"t1"},{"id":"n2","type":"x","flow":"t2"}],)"
        R"("edges":[{"from":"n3","from_port":"err","to":"n1"}]})"));
    // One counter runs across the three tables: two tabs take 0 and 1, three nodes 2 to 4 and the
    // edge 5, which leaves 6 as the next. The ids are out of alphabetical order on purpose, so
    // that numbering by id would fail.
    EXPECT_EQ(d.flows.at("t2").order, 0u);
    EXPECT_EQ(d.flows.at("t1").order, 1u);
    EXPECT_EQ(d.nodes.at("n3").order, 2u);
    EXPECT_EQ(d.nodes.at("n1").order, 3u);
    EXPECT_EQ(d.nodes.at("n2").order, 4u);
    ASSERT_TRUE(d.edges.contains("n3[err]>n1"));
    EXPECT_EQ(d.edges.at("n3[err]>n1").order, 5u);
    EXPECT_EQ(d.next_order, 6u);
    // The id is held as the table key, not a second time among the fields.
    EXPECT_FALSE(d.nodes.at("n1").fields.contains("id"));
}

// The flow check lets wires share an id, and each carries records: the
// draft keeps every one, the later under "#2" and on, and counts no change
// against the live flow for it.
TEST(DraftFromFlow, KeepsEveryWireOfASharedId) {
    // Ends in a comma, so that a case can append its edges member straight after it.
    const char* const nodes = R"("nodes":[{"id":"s","type":"x"},{"id":"a","type":"x"},{"id":"b","type":"x"},)"
                              R"({"id":"c","type":"x"}],)";
    const struct {
        const char* what;
        std::string doc;
        std::vector<std::string> ids;
    } cases[] = {
        {"two of one id",
         std::string("{") + nodes + R"("edges":[{"id":"w","from":"s","to":"a"},{"id":"w","from":"s","to":"b"}]})",
         {"w", "w#2"}},
        {"three, one from an error port",
         std::string("{") + nodes +
             R"("edges":[{"id":"w","from":"s","to":"a"},{"id":"w","from":"s","to":"b"},)"
             R"({"id":"w","from":"a","from_port":"error","to":"c"}]})",
         {"w", "w#2", "w#3"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const auto live = doc_of(c.doc);
        const Draft d = draft_flow_value(live);
        const auto back = d.to_flow_doc();
        // Must stop the test on a mismatch, since the loop below indexes both lists by the same
        // position.
        ASSERT_EQ(back.edges.size(), live.edges.size());
        for (std::size_t i = 0; i < back.edges.size(); ++i) {
            // The id may gain a suffix, but place, ends and port must stay those of the live wire.
            EXPECT_EQ(back.edges[i].id, c.ids[i]);
            EXPECT_EQ(back.edges[i].from, live.edges[i].from);
            EXPECT_EQ(back.edges[i].to, live.edges[i].to);
            EXPECT_EQ(back.edges[i].from_port, live.edges[i].from_port);
        }
        // The live side still has "w" twice; the comparison renames the second to "w#2" as the
        // draft did, so nothing differs.
        EXPECT_EQ(unsaved_against_live(back, live).count(), 0u);
    }
    // A long shared id: the suffixed key stays within what an op may name.
    const std::string long_id(kMaxEntityIdBytes, 'w');
    // The id fills the limit exactly: the first wire keeps it whole, and the second must give up
    // two bytes to make room for "#2".
    const auto live = doc_of(std::string("{") + nodes + R"("edges":[{"id":")" + long_id +
                             R"(","from":"s","to":"a"},{"id":")" + long_id + R"(","from":"s","to":"b"}]})");
    const Draft d = draft_flow_value(live);
    ASSERT_EQ(d.edges.size(), 2u);
    for (const auto& [key, edge] : d.edges) EXPECT_LE(key.size(), kMaxEntityIdBytes) << key;
    EXPECT_EQ(unsaved_against_live(d.to_flow_doc(), live).count(), 0u);
}

// Many wires of one id cost no search each (8,000 took a minute).
TEST(DraftFromFlow, ManyWiresOfOneIdAreKeptEach) {
    std::string edges;
    // Doubled braces are fmt's escape for a literal brace; the first placeholder puts a comma
    // before every edge but the first.
    for (int i = 0; i < 10'000; ++i) edges += fmt::format(R"({}{{"id":"w","from":"s","to":"n{}"}})", i ? "," : "", i);
    const auto live = doc_of(R"({"nodes":[{"id":"s","type":"x"}],"edges":[)" + edges + "]}");
    const Draft d = draft_flow_value(live);
    EXPECT_EQ(d.edges.size(), 10'000u);
    // The comparison keys both documents anew, so this covers its speed as well as the draft's.
    // The keys run from "w" and "w#2" up to "w#10000".
    EXPECT_EQ(unsaved_against_live(d.to_flow_doc(), live).count(), 0u);
}

TEST(DraftFromFlow, NormalisesACopy) {
    const Draft d = draft_flow_value(doc_of(R"({"nodes":[{"id":"a","type":"x"}],"edges":[]})"));
    // The input has no tab and its node names none: normalising adds "main" and assigns the node
    // to it.
    EXPECT_EQ(d.flows.at("main").fields, (json{{"name", "Main"}}));
    EXPECT_EQ(d.nodes.at("a").fields.at("flow"), "main");
}

TEST(DraftToFlow, ListsByOrderThenIdAndUnreadableDraftsAreEmpty) {
    Draft d;
    d.flows["main"] = Entity{0, json{{"name", "Main"}}};
    d.nodes["b"] = Entity{1, json{{"type", "x"}, {"flow", "main"}}};
    d.nodes["a"] = Entity{1, json{{"type", "x"}, {"flow", "main"}}};
    // The id "0" sorts before "a" and "b", but order 5 puts it last; those two tie on 1 and fall
    // back to id order.
    d.nodes["0"] = Entity{5, json{{"type", "x"}, {"flow", "main"}}};
    const json state = draft_state_json(d);
    ASSERT_TRUE(state.is_object());
    std::vector<std::string> ids;
    for (const auto& n : state.at("nodes")) ids.push_back(n.at("id"));
    EXPECT_EQ(ids, (std::vector<std::string>{"a", "b", "0"}));

    // One unreadable node empties the whole document, the good nodes included.
    d.nodes["bad"] = Entity{9, json{{"flow", "main"}}};  // a node needs a type
    const json empty = draft_state_json(d);
    EXPECT_TRUE(empty.at("nodes").empty());
    EXPECT_TRUE(empty.at("edges").empty());
    // The empty document is written with its nodes and edges lists but without a flows member.
    EXPECT_FALSE(empty.contains("flows"));
}

// Callers that must not mistake an unreadable draft for an empty flow (its
// deploy) get the reader's error with the place of the fault instead.
TEST(DraftToFlow, ReadingTellsWhereAnUnreadableDraftFails) {
    Draft d = draft_flow_value(doc_of(kLiveFlow));
    auto readable = d.read_flow_doc();
    ASSERT_TRUE(readable.has_value()) << readable.error().with_path();
    EXPECT_EQ(readable->to_json_text(), d.to_flow_doc().to_json_text());

    // The op is applied although the name is a number, so the fault first shows when the draft is
    // read as a flow document.
    ASSERT_EQ(d.apply(op_of(R"({"t":"flow_set","id":"main","set":{"name":5}})")), ApplyOutcome::applied());
    auto unreadable = d.read_flow_doc();
    ASSERT_FALSE(unreadable.has_value());
    // The index is the tab's place in the list sorted by order, not its id.
    EXPECT_EQ(unreadable.error().with_path(), "flows[0].name: invalid type: integer `5`, expected a string");
    EXPECT_TRUE(d.to_flow_doc().nodes.empty()) << "the lenient reading stays as it was";
}

TEST(UnsavedCount, CountsWhatTheDraftChanges) {
    const auto live = doc_of(kLiveFlow);
    struct Case {
        const char* name;
        std::vector<const char*> ops;
        std::uint64_t added, removed, changed;
    };
    // Deleting b also takes its two edges, hence 3 removed. A new tab counts as changed, not
    // added. Adding an edge under the existing id e1 replaces that edge, so it counts as one
    // change. The new node and its edge make 2 added.
    const Case cases[] = {
        {"fresh draft", {}, 0, 0, 0},
        {"moved node", {R"({"t":"node_set","id":"d","set":{"x":40}})"}, 0, 0, 1},
        {"deleted node with two edges", {R"({"t":"node_del","id":"b"})"}, 0, 3, 0},
        {"added flow tab", {R"({"t":"flow_add","flow":{"id":"f2","name":"Two"}})"}, 0, 0, 1},
        {"added and connected node",
         {R"({"t":"node_add","node":{"id":"n","type":"sink"}})",
          R"({"t":"edge_add","edge":{"id":"e9","from":"c","to":"n"}})"},
         2,
         0,
         0},
        {"changed edge", {R"({"t":"edge_add","edge":{"id":"e1","from":"a","to":"b","label":"x"}})"}, 0, 0, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh draft for each case keeps the ops of one out of the counts of the next.
        Draft d = draft_flow_value(live);
        for (const char* op : c.ops) ASSERT_EQ(d.apply(op_of(op)), ApplyOutcome::applied());
        const Unsaved u = unsaved_against_live(d.to_flow_doc(), live);
        EXPECT_EQ(u.added, c.added);
        EXPECT_EQ(u.removed, c.removed);
        EXPECT_EQ(u.changed, c.changed);
        const json j = u.to_json();
        EXPECT_EQ(j.at("count"), c.added + c.removed + c.changed);
        EXPECT_EQ(j.at("summary"), u.summary);
    }
}

TEST(UnsavedCount, LiveFlowIsComparedNormalised) {
    // No tab and no `flow` members live; the draft holds "main" and the ids.
    const auto live = doc_of(R"({"nodes":[{"id":"a","type":"x"},{"id":"b","type":"y"}],"edges":[]})");
    // Were the live side not normalised, the draft's "main" tab would count as one change and both
    // nodes as changed by the flow they gained.
    const Draft d = draft_flow_value(live);
    EXPECT_EQ(unsaved_against_live(d.to_flow_doc(), live).count(), 0u);
}

TEST(UnsavedCount, UnreadableDraftCountsEverythingRemoved) {
    const auto live = doc_of(kLiveFlow);
    Draft d = draft_flow_value(live);
    // Written straight into the table, past the ops, to get a node without a type.
    d.nodes["bad"] = Entity{99, json{{"flow", "main"}}};
    // to_flow_doc answers with an empty document here, so the comparison finds everything live
    // gone.
    const Unsaved u = unsaved_against_live(d.to_flow_doc(), live);
    EXPECT_EQ(u.removed, 6u) << "four nodes and two edges";
    EXPECT_EQ(u.changed, 1u) << "the flow tab";
    EXPECT_EQ(u.summary.at("catalogue_changed"), false);
}

}  // namespace
}  // namespace kelm::collab
