// The five draft edits on a working copy: their result fields, every
// refusal's exact text, and that a refused batch stages nothing.
#include "api/mcp/draft_edits.hpp"

#include <gtest/gtest.h>

namespace kelm::api::mcp {
namespace {

using nlohmann::json;
using pipeline::model::FlowDoc;

// The refusals quote this list word for word, so its order and separators count as much as its
// names. A new type has to be added here at the place where the message shows it.
const std::string kTypes =
    "source, transform, filter, branch, map, http, soap, sql, email, sftp, printer, dedupe, join, subflow, "
    "subflow_in, subflow_out, link_out, link_in, ledger, reconcile, approve, event, validate, lookup, verify, sink, "
    "comment";

// Two tabs, four nodes on `main` and no edges. The tests lean on the positions: `t1` is nodes[3],
// so the first node an upsert creates is nodes[4], and the first new tab is flows[2].
FlowDoc draft() {
    auto doc = FlowDoc::from_json_value(
        json{{"flows", {{{"id", "main"}, {"name", "Main"}}, {{"id", "l2"}, {"name", "Line 2"}}}},
             {"nodes",
              {{{"id", "a"}, {"type", "source"}, {"flow", "main"}},
               {{"id", "b"}, {"type", "filter"}, {"flow", "main"}},
               {{"id", "c"}, {"type", "sink"}, {"flow", "main"}},
               {{"id", "t1"}, {"type", "transform"}, {"flow", "main"}, {"script", "x"}, {"label", "T"}}}},
             {"edges", json::array()}});
    // `*doc` is an lvalue, so without the move the return would copy the whole document.
    return std::move(*doc);
}

TEST(DraftEdits, TheIdRule) {
    const std::string max(128, 'a');
    // The limit counts bytes, not characters: the last id has five characters in seven bytes. The
    // no-break, ideographic and line separator cases show that white space means Unicode's, not
    // just ASCII's.
    for (const auto& [id, valid] :
         std::vector<std::pair<std::string, bool>>{{"n1", true},
                                                   {max, true},
                                                   {max + "a", false},
                                                   {"", false},
                                                   {"a b", false},
                                                   {"a\tb", false},
                                                   {"a\x7f", false},
                                                   {"a\u00a0b", false},
                                                   {"a\u0085", false},
                                                   {"a\u3000", false},
                                                   {"a\u2028", false},
                                                   {"a\u200b", true},  // zero width space is not White_Space
                                                   {"gr\u00fc\u00dfe", true}}) {
        SCOPED_TRACE(id);
        EXPECT_EQ(is_valid_draft_id(id), valid);
    }
}

TEST(DraftEdits, UpsertRefusalsNameTheFaultAndStageNothing) {
    struct Case {
        const char* name;
        UpsertNodesArgs args;
        std::string message;
    };
    // Several cases also fix the order or form of a check. The second `n` of the repeated id has
    // no type, yet the repeat is what gets reported. Indexes in messages count from 0. "Filter"
    // fails because types match by case, and the offending value is shown as JSON, so a string
    // keeps its quotes and 5 has none. An unknown target tab earns the hint about create_flow_tab,
    // while a node's own unknown `flow` gets only the list of tabs.
    const std::vector<Case> cases = {
        {"unknown target tab",
         {{json{{"id", "n"}, {"type", "map"}}}, "zz"},
         "no flow tab 'zz' (existing: main, l2); create it with create_flow_tab"},
        {"not an object",
         {{json{{"id", "n"}, {"type", "map"}}, json(3)}, {}},
         "nodes[1] must be an object like {\"id\":\"n1\",\"type\":\"transform\",\u2026}"},
        {"blank id", {{json{{"id", " "}, {"type", "map"}}}, {}}, "nodes[0] needs a string `id` (no spaces)"},
        {"id too long",
         {{json{{"id", std::string(129, 'x')}, {"type", "map"}}}, {}},
         "nodes[0] needs a string `id` (no spaces)"},
        {"numeric id", {{json{{"id", 5}, {"type", "map"}}}, {}}, "nodes[0] needs a string `id` (no spaces)"},
        {"repeated id",
         {{json{{"id", "n"}, {"type", "map"}}, json{{"id", "n"}}}, {}},
         "node id 'n' appears twice in this call"},
        {"node's tab unknown",
         {{json{{"id", "n"}, {"type", "map"}, {"flow", "zz"}}}, {}},
         "node 'n': no flow tab 'zz' (existing: main, l2)"},
        {"third node of unknown type",
         {{json{{"id", "n1"}, {"type", "map"}}, json{{"id", "n2"}, {"type", "map"}},
           json{{"id", "n3"}, {"type", "Filter"}}},
          {}},
         "node 'n3': unknown type \"Filter\" (one of: " + kTypes + ")"},
        {"type as number", {{json{{"id", "n"}, {"type", 5}}}, {}}, "node 'n': unknown type 5 (one of: " + kTypes + ")"},
        {"pass is not a draft type",
         {{json{{"id", "n"}, {"type", "pass"}}}, {}},
         "node 'n': unknown type \"pass\" (one of: " + kTypes + ")"},
        {"new without type",
         {{json{{"id", "n"}}}, {}},
         "node 'n' does not exist yet, so `type` is required (one of: " + kTypes + ")"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh draft for each case, so no case depends on what an earlier one left.
        FlowDoc doc = draft();
        auto done = upsert_draft_nodes(doc, c.args);
        // ASSERT rather than EXPECT, because error() on an expected that holds a value is
        // undefined. It ends the whole test, so the cases after a failing one do not run.
        ASSERT_FALSE(done);
        EXPECT_EQ(done.error(), c.message);
    }
}

TEST(DraftEdits, UpsertCreatesOnTheTargetTabAndUpdatesFieldByField) {
    FlowDoc doc = draft();
    // One batch mixes three kinds: `in` is new and names no tab, `t1` exists and gives only the
    // fields to change, `on2` is new and names its own tab.
    auto done =
        upsert_draft_nodes(doc, {{json{{"id", "in"}, {"type", "source"}, {"match", "http:*"}, {"gone", nullptr}},
                                  json{{"id", "t1"}, {"script", nullptr}, {"label", "New"}},
                                  json{{"id", "on2"}, {"type", "map"}, {"flow", "l2"}}},
                                 {}});
    ASSERT_TRUE(done) << done.error();
    EXPECT_EQ(*done, json({{"created", {"in", "on2"}}, {"updated", {"t1"}}}));
    // New nodes go to the end in call order, so `in` follows the four of the draft and `on2` is
    // nodes[5].
    const auto& in = doc.nodes[4];
    EXPECT_EQ(in.type, "source");
    // `extra` holds the fields besides id and type. With no target tab and no `flow`, the node
    // lands on the first tab, `main`; a null field of a new node is left out rather than stored as
    // null.
    EXPECT_EQ(json(in.extra), json({{"flow", "main"}, {"match", "http:*"}}));
    // On an existing node null deletes a field (`script`), a value replaces one (`label`), and a
    // field not mentioned (`flow`) stays.
    EXPECT_EQ(json(doc.nodes[3].extra), json({{"flow", "main"}, {"label", "New"}}));
    EXPECT_EQ(doc.nodes[3].type, "transform");
    EXPECT_EQ(doc.nodes[5].extra.at("flow"), "l2");

    FlowDoc other = draft();
    // The target tab applies to a node that names no `flow` itself.
    ASSERT_TRUE(upsert_draft_nodes(other, {{json{{"id", "n"}, {"type", "map"}}}, "l2"}));
    EXPECT_EQ(other.nodes.back().extra.at("flow"), "l2");
    EXPECT_TRUE(upsert_draft_nodes(other, {{}, {}}));  // an empty batch succeeds
}

TEST(DraftEdits, ConnectNamesEdgesAndSkipsThoseAlreadyThere) {
    FlowDoc doc = draft();
    // A chain joins each neighbouring pair, so three ids make two edges: a to t1 and t1 to c.
    auto chain = connect_draft(doc, {{"a", "t1", "c"}, {}});
    ASSERT_TRUE(chain) << chain.error();
    EXPECT_EQ(*chain, json({{"edges_added", {"e-a-t1", "e-t1-c"}}, {"already_connected", 0}}));
    // Repeating a call is a success that adds nothing; both pairs are counted as already there.
    auto again = connect_draft(doc, {{"a", "t1", "c"}, {}});
    EXPECT_EQ(*again, json({{"edges_added", json::array()}, {"already_connected", 2}}));

    // A port other than the default goes into the id between the two ends, which gives e-b-true-c.
    auto port = connect_draft(doc, {{}, {EdgeArg{"b", "c", "true"}}});
    EXPECT_EQ(port->at("edges_added"), json({"e-b-true-c"}));
    // e-b-c held by an edge with other endpoints: the new one takes -2, -3.
    pipeline::model::FlowEdge squatter;
    squatter.id = "e-b-c";
    squatter.from = "a";
    squatter.to = "c";
    // Pushed straight into the document, since connect_draft would pick an id of its own and the
    // clash would not arise.
    doc.edges.push_back(squatter);
    squatter.id = "e-b-c-2";
    doc.edges.push_back(squatter);
    // An empty port and "out" are the same port. The first argument finds e-b-c and e-b-c-2 taken
    // and becomes e-b-c-3; the second then equals the edge just added in this call and is only
    // counted. The b to c edge on port "true" matches neither, because the port is part of an
    // edge's identity.
    auto taken = connect_draft(doc, {{}, {EdgeArg{"b", "c", ""}, EdgeArg{"b", "c", "out"}}});
    EXPECT_EQ(*taken, json({{"edges_added", {"e-b-c-3"}}, {"already_connected", 1}}));
}

TEST(DraftEdits, ConnectAndDisconnectRefusals) {
    struct Case {
        const char* name;
        ConnectArgs args;
        std::string message;
    };
    // A chain of one id holds no pair, so it is refused like an empty call. The last case puts the
    // bad edge second, behind one that would be accepted alone.
    const std::vector<Case> cases = {
        {"nothing", {{"a"}, {}}, "give `chain` (at least two node ids) or `edges`"},
        {"self", {{"a", "a"}, {}}, "'a' cannot connect to itself"},
        {"missing from",
         {{"zz", "a"}, {}},
         "node 'zz' does not exist in the draft (create it with upsert_nodes first)"},
        {"missing to",
         {{}, {EdgeArg{"a", "yy", {}}}},
         "node 'yy' does not exist in the draft (create it with upsert_nodes first)"},
        {"second edge bad, first not added",
         {{}, {EdgeArg{"a", "b", {}}, EdgeArg{"b", "b", {}}}},
         "'b' cannot connect to itself"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FlowDoc doc = draft();
        auto done = connect_draft(doc, c.args);
        ASSERT_FALSE(done);
        EXPECT_EQ(done.error(), c.message);
    }
    EXPECT_EQ(connect_args_problem({{"a"}, {}}), "give `chain` (at least two node ids) or `edges`");
    // The check on arguments alone lets a self connection through; connect_draft is what refuses
    // it, as the "self" case above shows.
    EXPECT_FALSE(connect_args_problem({{"a", "a"}, {}}));
    EXPECT_EQ(disconnect_args_problem({}), "give `edges` or `edge_ids`");
}

TEST(DraftEdits, DisconnectMatchesPortsAsTheArgumentSays) {
    // Three edges in this order: e-a-b on the default port, e-a-true-b between the same ends, and
    // e-b-c. The lambda returns a value, so it has to use EXPECT_TRUE: a failing ASSERT would need
    // a plain `return;`.
    const auto wired = [] {
        FlowDoc doc = draft();
        EXPECT_TRUE(
            connect_draft(doc, {{}, {EdgeArg{"a", "b", {}}, EdgeArg{"a", "b", "true"}, EdgeArg{"b", "c", {}}}}));
        return doc;
    };
    struct Case {
        const char* name;
        DisconnectArgs args;
        json removed;
    };
    // An unset port and an empty one differ: unset matches both a to b edges, empty only the one
    // on "out". In the combined case e-a-true-b is asked for last, by id, yet comes second in the
    // result, so the list does not follow the order of the arguments. The c to a entry there
    // matches nothing and does no harm.
    const std::vector<Case> cases = {
        {"no port: every port", {{EdgeArg{"a", "b", {}}}, {}}, {"e-a-b", "e-a-true-b"}},
        {"empty port: out only", {{EdgeArg{"a", "b", ""}}, {}}, {"e-a-b"}},
        {"named port", {{EdgeArg{"a", "b", "true"}}, {}}, {"e-a-true-b"}},
        {"by id, unknown ones passed over", {{}, {"e-b-c", "nope"}}, {"e-b-c"}},
        {"ends, ports and ids together",
         {{EdgeArg{"a", "b", "out"}, EdgeArg{"b", "c", {}}, EdgeArg{"c", "a", {}}}, {"e-a-true-b"}},
         {"e-a-b", "e-a-true-b", "e-b-c"}},
        {"reversed ends match nothing", {{EdgeArg{"b", "a", {}}, EdgeArg{"c", "b", "out"}}, {}}, json::array()},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FlowDoc doc = wired();
        auto done = disconnect_draft(doc, c.args);
        // Arguments that match no edge still succeed, with an empty list.
        ASSERT_TRUE(done);
        EXPECT_EQ(done->at("edges_removed"), c.removed);
        // What remains must fit the report: the first case removes two of the three edges and
        // leaves one.
        EXPECT_EQ(doc.edges.size(), 3u - c.removed.size());
    }
}

TEST(DraftEdits, RemoveNodesTakesTheirEdges) {
    FlowDoc doc = draft();
    ASSERT_TRUE(connect_draft(doc, {{"a", "t1", "c"}, {}}));
    // `t1` sits in the middle of the chain, so both edges touch it. Unknown ids do not fail the
    // call, and one given twice is reported twice.
    auto done = remove_draft_nodes(doc, {{"t1", "zz", "zz"}});
    EXPECT_EQ(*done, json({{"removed", {"t1"}}, {"edges_removed", 2}, {"not_found", {"zz", "zz"}}}));
    EXPECT_TRUE(doc.edges.empty());
}

TEST(DraftEdits, CreateTabDerivesIdsAndRefuses) {
    FlowDoc doc = draft();
    // The id comes from the name: trimmed, lower-cased, its inner space turned into a dash.
    EXPECT_EQ(*create_draft_tab(doc, {"  Line S6L-01 ", {}}), json({{"tab_id", "line-s6l-01"}}));
    // The same name again is no error; the derived id takes the next free number, starting at -2.
    EXPECT_EQ(*create_draft_tab(doc, {"Line S6L-01", {}}), json({{"tab_id", "line-s6l-01-2"}}));
    // Nothing in this name can go into a derived id, so the fallback `flow` is used.
    EXPECT_EQ(*create_draft_tab(doc, {"\u00e4\u00f6\u00fc", {}}), json({{"tab_id", "flow"}}));
    // A blank id counts as none given, and the name supplies it.
    EXPECT_EQ(*create_draft_tab(doc, {"x", std::string("  ")}), json({{"tab_id", "x"}}));
    // The stored name is trimmed but keeps its capitals.
    EXPECT_EQ(doc.flows[2].name, "Line S6L-01");
    // A given id is trimmed before it is checked, which is why " main " collides with `main`.
    // Unlike a derived id, a given one that is taken is refused, not numbered.
    for (const auto& [args, message] : std::vector<std::pair<CreateTabArgs, std::string>>{
             {{"  ", {}}, "`name` is required"},
             {{"n", std::string("a b")}, "invalid tab id 'a b'"},
             {{"n", std::string(" main ")}, "flow tab 'main' already exists"}}) {
        SCOPED_TRACE(message);
        auto done = create_draft_tab(doc, args);
        ASSERT_FALSE(done);
        EXPECT_EQ(done.error(), message);
    }
    // A document without tabs gets `main` ahead of the requested tab, so one call leaves two.
    FlowDoc bare;
    ASSERT_TRUE(create_draft_tab(bare, {"Line", {}}));
    ASSERT_EQ(bare.flows.size(), 2u);
    EXPECT_EQ(bare.flows[0].id, "main");
    EXPECT_EQ(bare.flows[1].id, "line");
}

// Many edges whose ids share one base, and drafts of many tabs: each edit
// stays one pass (it holds the lock every session's drafts share), and the
// ids come out as numbered one by one. These hold the ids; the cost is the
// benchmark's to show.
TEST(DraftEdits, EdgesOfOneIdBaseAreNumberedInTurn) {
    FlowDoc doc = draft();
    constexpr int kEnds = 64;
    for (int i = 1; i <= kEnds; ++i) {
        pipeline::model::FlowNode node;
        node.id = std::string(i, '-');
        node.type = "comment";
        doc.nodes.push_back(node);
    }
    // from + "-" + port + "-" + to is one run of dashes for every pair.
    const std::string base = "e-" + std::string(2 * kEnds + 2, '-');
    ConnectArgs args;
    // The port's length makes up the difference: for i = 1, j = 2 it has 125 dashes, and 1 + 1 +
    // 125 + 1 + 2 is the 130 of `base`. Skipping i == j avoids self connections and also the one
    // empty port, at 64 and 64. That leaves 64 * 63 = 4032 edges.
    for (int i = 1; i <= kEnds; ++i)
        for (int j = 1; j <= kEnds; ++j)
            if (i != j)
                args.edges.push_back({std::string(i, '-'), std::string(j, '-'), std::string(2 * kEnds - i - j, '-')});
    pipeline::model::FlowEdge squatter;
    // A number taken in the middle of the run must be stepped over, not end or restart the count.
    squatter.id = base + "-5";
    squatter.from = "a";
    squatter.to = "b";
    doc.edges.push_back(squatter);
    auto done = connect_draft(doc, args);
    ASSERT_TRUE(done) << done.error();
    json expected = json::array({base});
    // The ids run base, -2, -3, -4, -6 and on to -4033: 4032 of them with 5 left out.
    for (std::size_t n = 2; expected.size() < args.edges.size(); ++n)
        if (n != 5) expected.push_back(base + "-" + std::to_string(n));
    EXPECT_EQ(done->at("edges_added"), expected);
}

TEST(DraftEdits, ADraftOfManyTabs) {
    FlowDoc doc = draft();
    constexpr int kTabs = 20'000;
    for (int n = 1; n <= kTabs; ++n) {
        pipeline::model::FlowMeta tab;
        // The first id has no number, as in the derivation itself, so `flow` to `flow-20000` are
        // taken without a gap.
        tab.id = n == 1 ? std::string("flow") : "flow-" + std::to_string(n);
        tab.name = "Tab";
        doc.flows.push_back(tab);
    }
    // Every candidate before 20001 is taken, so the search has to pass all of them.
    EXPECT_EQ(*create_draft_tab(doc, {"Flow", {}}), json({{"tab_id", "flow-" + std::to_string(kTabs + 1)}}));
    UpsertNodesArgs nodes;
    // Each node names a tab near the end of the list. A scan of the tabs for every node would make
    // about 5,000 * 20,000 comparisons.
    for (int n = 0; n < 5'000; ++n)
        nodes.nodes.push_back(
            json{{"id", "n" + std::to_string(n)}, {"type", "map"}, {"flow", "flow-" + std::to_string(kTabs)}});
    auto upserted = upsert_draft_nodes(doc, nodes);
    ASSERT_TRUE(upserted) << upserted.error();
    EXPECT_EQ(upserted->at("created").size(), 5'000u);
    EXPECT_EQ(doc.nodes.back().extra.at("flow"), "flow-" + std::to_string(kTabs));
}

}  // namespace
}  // namespace kelm::api::mcp
