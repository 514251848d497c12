// Flows, node identity, kinds and flows, edge ends; settings read per kind;
// source `match` keys. Findings are checked whole, in order.
#include "engine/check/check_test_support.hpp"

namespace kelm::pipeline::check {
namespace {

using testing::expect_golden;
using testing::GoldenCase;

// Each case gives a title, a document, the expected issues and the expected warnings. A finding is
// written `node|edge|message`, with '-' where it has no node or no edge.
TEST(FlowStructureChecks, GoldenFindings) {
    // Built by joining strings because the name is 100 letters long, of which the message keeps 80
    // and an ellipsis. Flow "b" has no name and so is quoted as ''.
    const std::string long_name_doc = R"({"flows":[{"id":"a","name":")" + std::string(100, 'N') + R"("},{"id":"b"}],
        "nodes":[{"id":"s","type":"source","match":"*","flow":"a"},{"id":"x","type":"filter","when":"x","flow":"b"}],
        "edges":[{"from":"s","to":"x"}]})";
    // Some expected lines depend on what is absent. With the duplicate "f", the later, disabled
    // flow wins, so "n" is inactive and draws no "not connected" warning; "m" falls back to the
    // first flow, whose empty id was not registered. Edges e4 and e5 of the crossing case end at a
    // disabled and an unknown node and are dropped without a finding. In the repeated-wire case e2
    // equals e1 because an unnamed port is "out", while e4 stays because its origin differs from
    // e1's.
    const std::vector<GoldenCase> cases = {
        {"no flows: nodes belong to main, any other flow is unknown",
         R"({"nodes":[{"id":"s","type":"source","match":"*"},{"id":"a","type":"filter","when":"x > 1","flow":"main"},
            {"id":"b","type":"filter","when":"x > 1","flow":"other"}],
            "edges":[{"id":"e1","from":"s","to":"a"}]})",
         {"b|-|unknown flow 'other'"},
         {}},
        {"flow ids: empty, then duplicate",
         R"({"flows":[{"id":"","name":"x"},{"id":"f","name":"A"},{"id":"f","name":"B","disabled":true}],
            "nodes":[{"id":"n","type":"filter","when":"x","flow":"f"},{"id":"m","type":"filter","when":"x"}]})",
         {"-|-|a flow has no id", "-|-|duplicate flow id 'f'", "m|-|unknown flow ''"},
         {"-|-|the flow has no source node: every record is unrouted and dropped"}},
        {"node ids: missing, duplicate, unknown kinds by letter case",
         R"({"nodes":[{"id":"","type":"map"},{"id":"s","type":"source","match":"*"},{"id":"s","type":"filter"},
            {"id":"t","type":"Filter"}]})",
         {"-|-|a node has no id", "s|-|duplicate node id 's'", "t|-|unknown node type 'Filter'"},
         {}},
        {"a kind the engine makes itself is not a document kind",
         R"({"nodes":[{"id":"s","type":"source","match":"*"},{"id":"p","type":"pass"}],
            "edges":[{"from":"s","to":"p"}]})",
         {"p|-|unknown node type 'pass'"},
         {}},
        {"edges: unknown ends (from first), crossing flows, disabled ends dropped silently",
         R"({"flows":[{"id":"a","name":"A"},{"id":"b"}],
            "nodes":[{"id":"s","type":"source","match":"*","flow":"a"},{"id":"x","type":"filter","when":"x","flow":"b"},
                     {"id":"d","type":"filter","when":"x","flow":"a","disabled":true},
                     {"id":"k","type":"Nope","flow":"a"}],
            "edges":[{"id":"e1","from":"q","to":"r"},{"id":"e2","from":"s","to":"r"},{"from":"s","to":"x"},
                     {"id":"e4","from":"s","to":"d"},{"id":"e5","from":"s","to":"k"}]})",
         {"k|-|unknown node type 'Nope'", "-|e1|edge references unknown node 'q'",
          "-|e2|edge references unknown node 'r'",
          "-|-|edge crosses flows ('A' \u2192 ''): wire nodes of one flow only"},
         {"x|-|not connected to any source: it never runs"}},
        // A message may name a flow once per edge: its name is cut.
        {"a long flow name is quoted cut to 80 characters",
         long_name_doc,
         {"-|-|edge crosses flows ('" + std::string(80, 'N') + "\u2026' \u2192 ''): wire nodes of one flow only"},
         {"x|-|not connected to any source: it never runs"}},
        {"a wire of the same ends and port as an earlier one is left out with a warning",
         R"({"nodes":[{"id":"s","type":"source","match":"*"},{"id":"k","type":"sink","sink":"storage"},
            {"id":"b","type":"branch","branches":[{"port":"yes","when":"x"}]}],
            "edges":[{"id":"e1","from":"s","to":"k"},{"id":"e2","from":"s","from_port":"out","to":"k"},
                     {"id":"e3","from":"s","to":"b"},{"id":"e4","from":"b","from_port":"yes","to":"k"},
                     {"id":"e5","from":"b","from_port":"yes","to":"k"},{"from":"s","to":"k"}]})",
         {},
         {"-|e2|'s' is wired to 'k' by an earlier edge already: this one is left out",
          "-|e5|'b' is wired to 'k' by an earlier edge already: this one is left out",
          "-|-|'s' is wired to 'k' by an earlier edge already: this one is left out"}},
        {"disabled: only the JSON true disables, a disabled flow disables its nodes",
         R"({"flows":[{"id":"main","name":"Main"},{"id":"off","disabled":true}],
            "nodes":[{"id":"s","type":"source","match":"*"},{"id":"a","type":"filter","when":"x","disabled":"true"},
                     {"id":"b","type":"filter","disabled":true},{"id":"c","type":"filter","flow":"off"},
                     {"id":"note","type":"comment"}]})",
         {},
         {"a|-|not connected to any source: it never runs"}},
    };
    for (const auto& c : cases) expect_golden(c);
}

// Covers the two ways settings can fail before a kind's own rules run: settings_object refuses a
// sink or transform it cannot prepare, and the reader refuses a missing field with "invalid {kind}
// node: ".
TEST(NodeSettingsChecks, GoldenFindings) {
    // " MQTT " passes because sink_kind_of recognises it despite the blanks and capitals. "t2" has
    // just `script_inline` and fails like the blank script of "t1", since settings_object drops
    // that key. The link_out "lo" is read as a pass node, so its settings raise no issue and its
    // empty `links` shows up as a warning instead.
    const std::vector<GoldenCase> cases = {
        {"sink targets: word with blanks and capitals passes; unknown, list, number, empty fail",
         R"({"nodes":[{"id":"s","type":"source","match":"*"},{"id":"k1","type":"sink","sink":" MQTT "},
            {"id":"k2","type":"sink","sink":"kafka"},{"id":"k3","type":"sink","sink":["push"]},
            {"id":"k4","type":"sink","sink":5},{"id":"k5","type":"sink","sink":""},{"id":"k6","type":"sink"}],
            "edges":[{"from":"s","to":"k1"},{"from":"s","to":"k2"},{"from":"s","to":"k3"},{"from":"s","to":"k4"},
                     {"from":"s","to":"k5"},{"from":"s","to":"k6"}]})",
         // The sub-flow pass reports missing targets first; the validator's equal findings merge into them.
         {"k3|-|sink node needs a target (`sink`)", "k4|-|sink node needs a target (`sink`)",
          "k5|-|sink node needs a target (`sink`)", "k6|-|sink node needs a target (`sink`)",
          "k2|-|unknown sink 'kafka' (expected push/storage/hub/nats/mqtt/clickhouse/postgres)"},
         {}},
        {"transform scripts: blank, inline only",
         R"({"nodes":[{"id":"s","type":"source","match":"*"},{"id":"t1","type":"transform","script":"  \t"},
            {"id":"t2","type":"transform","backend":"dsl","script_inline":"x = 1"}],
            "edges":[{"from":"s","to":"t1"},{"from":"t1","to":"t2"}]})",
         {"t1|-|transform has no script", "t2|-|transform has no script"},
         {}},
        {"reader failures name the kind as written, control kinds too",
         R"({"nodes":[{"id":"s","type":"source","match":"*"},{"id":"f","type":"filter"},
            {"id":"lo","type":"link_out","links":[]}],
            "edges":[{"from":"s","to":"f"}]})",
         {"f|-|invalid filter node: missing field `when`"},
         {"lo|-|this `link_out` has no target: records reaching it are dropped. Link it to a `link_in`",
          "lo|-|not connected to any source: it never runs"}},
    };
    for (const auto& c : cases) expect_golden(c);
}

// Feeds one source at a time through the whole check, so that an accepted match can be followed
// into its route key and a refused one shown to leave no route.
TEST(SourceMatchChecks, GoldenFindings) {
    const std::string forms = "`match` must be `*`, `{source}:*` or `{source}:{machine id}`";
    const std::string app =
        "an app source must be `app:{app id}/{flow}` (lower-case letters, digits, '-' and '_'; no wildcard)";
    // The longest word is_app_word accepts. The rows use it on both sides of the slash, then add
    // one letter to each side in turn to reach 49 and be refused.
    const std::string a48(48, 'a');
    // An empty `issue` is the marker for acceptance, which the loop below branches on; a refused
    // row must therefore carry its full message.
    struct Row {
        std::string match;
        std::string issue;  // empty: accepted
    };
    // The rows pair near misses with matches that pass. A trailing blank refuses "plc:m1 ", yet a
    // second colon in "plc:m1:extra" is fine. For apps, "erp_x" fails where "orders_in" passes
    // because the underscore belongs to the flow part alone, and "-erp" fails because a word must
    // begin with a letter or digit. Rows starting with "app:" get the app message even when the
    // slash is missing.
    const std::vector<Row> rows = {
        {"*", ""},
        {" *", forms},
        {"plc:*", ""},
        {"plc:m1 ", forms},
        {"x", forms},
        {"plc:", forms},
        {":m1", forms},
        {"plc:m1:extra", ""},
        {"app:erp/orders_in", ""},
        {"app:erp_x/orders", app},
        {"app:erp/orders/x", app},
        {"app:erp", app},
        {"app:Erp/orders", app},
        {"app:-erp/orders", app},
        {"app:" + a48 + "/" + a48, ""},
        {"app:" + a48 + "a/x", app},
        {"app:x/" + a48 + "a", app},
        {"webhook:orders", ""},
    };
    for (const auto& row : rows) {
        // Names the match in the output, without which a failure in this loop would not say which
        // row it came from.
        SCOPED_TRACE(row.match);
        // A new document per row, so that no match can clash with that of an earlier row. It lists
        // no flows, and the source lands in the default "main" flow.
        model::FlowDoc doc;
        model::FlowNode node;
        node.id = "s";
        node.type = "source";
        // Set straight in `extra`, the map node_setting reads, which spares the blanks and quotes
        // of each match a trip through JSON text.
        node.extra["match"] = row.match;
        doc.nodes.push_back(node);
        auto result = check_flow(doc);
        if (row.issue.empty()) {
            EXPECT_TRUE(result.issues.empty());
            // Must be an ASSERT because the next line indexes the list. When it fails it leaves
            // the whole test function, so the remaining rows and the case below do not run.
            ASSERT_EQ(result.route_inputs.size(), 1u);
            EXPECT_EQ(result.route_inputs[0].match_key, row.match);
        } else {
            // The whole list is compared, so a refused match must give exactly one issue, with no
            // follow-up message about a duplicate or a kind.
            EXPECT_EQ(testing::finding_lines(result.issues), std::vector<std::string>{"s|-|" + row.issue});
            // check_source returns before it adds the route, so there is nothing to compile for a
            // refused source.
            EXPECT_TRUE(result.route_inputs.empty());
        }
    }

    // A missing match and the number 7 share one message, because check_source wants non-empty
    // text. The duplicate shows that a match is claimed across the whole document and not per
    // flow: "c" in "f1" owns `plc:*`, so "d" in "f2" is refused. Flow "f2" has no name, which is
    // why the message ends in ''.
    expect_golden({"missing or non-text match, and a match used twice across flows",
                   R"({"flows":[{"id":"f1","name":"Line 1"},{"id":"f2"}],
                      "nodes":[{"id":"a","type":"source"},{"id":"b","type":"source","match":7},
                               {"id":"c","type":"source","match":"plc:*","flow":"f1"},
                               {"id":"d","type":"source","match":"plc:*","flow":"f2"}]})",
                   {"a|-|source has no `match` key", "b|-|source has no `match` key",
                    "d|-|`match` 'plc:*' is already used by source 'c' (flow 'Line 1'); this source is in flow ''"},
                   {}});
}

// Ids holding the joint of sub-flow copies, or "#", are the format's own;
// other punctuation is a name like any.
TEST(FlowStructureChecks, ReservedCharactersInNodeIdsAreRefused) {
    // Two ids are refused, one for `::` and one for `#`, while "a:b.c" passes because a single
    // colon and a dot are allowed. Since "lo::x" is refused it links nothing, so "li" and the sink
    // "k" behind it have no path from the source. That explains the two warnings.
    expect_golden(
        {"a link_out named with the joint links nothing, so it is refused by name",
         R"({"nodes":[{"id":"s","type":"source","match":"*"},{"id":"lo::x","type":"link_out","links":["li"]},
                      {"id":"li","type":"link_in"},{"id":"k","type":"sink","sink":"push"},
                      {"id":"t#1","type":"filter","when":"x"},{"id":"a:b.c","type":"filter","when":"x"}],
                      "edges":[{"from":"s","to":"lo::x"},{"from":"li","to":"k"},{"from":"s","to":"t#1"},
                               {"from":"s","to":"a:b.c"}]})",
         {"lo::x|-|node id 'lo::x' must not contain `::` or `#`", "t#1|-|node id 't#1' must not contain `::` or `#`"},
         {"li|-|not connected to any source: it never runs", "k|-|not connected to any source: it never runs"}});
}

// Pins down where a finding goes when its node id looks like that of a sub-flow copy, and that
// equal findings are listed once.
TEST(FlowCheckMerging, QualifiedIdsMapBackAndFindingsListOnce) {
    // The complaint about the id itself keeps the full id, whereas the kind finding is mapped
    // back. For "a::b" the last segment "b" is a node, so the finding lands there although "b" is
    // a valid filter; for "q::r" no segment is a node, so it lands on none. The node without an id
    // gets a single finding, as check_nodes goes no further with it, and its bad type is not
    // mentioned.
    expect_golden(
        {"a node id holding :: lands on its last segment that is a node, else on none",
         R"({"nodes":[{"id":"s","type":"source","match":"*"},{"id":"b","type":"filter","when":"x"},
                      {"id":"a::b","type":"Bad"},{"id":"q::r","type":"Bad"},{"id":"","type":"Bad"}],
                      "edges":[{"from":"s","to":"b"}]})",
         {"a::b|-|node id 'a::b' must not contain `::` or `#`", "q::r|-|node id 'q::r' must not contain `::` or `#`",
          "b|-|unknown node type 'Bad'", "-|-|unknown node type 'Bad'", "-|-|a node has no id"},
         {}});
    // The edge from "ghost" has no id and its node is unknown, so the message is the one place
    // where the name appears. Of the two equal wires from "k" to "f", the second is left out of
    // active_edges with a warning, and the terminal sink is reported once, not twice.
    expect_golden({"an unqualified id the document lacks keeps its id; equal wires report once",
                   R"({"nodes":[{"id":"s","type":"source","match":"*"},{"id":"k","type":"sink","sink":"push"},
                      {"id":"f","type":"filter","when":"x"}],
                      "edges":[{"from":"s","to":"k"},{"from":"k","to":"f"},{"from":"k","to":"f"},
                               {"from":"ghost","to":"k"}]})",
                   {"-|-|edge references unknown node 'ghost'", "-|-|sink 'k' is terminal and cannot have an output"},
                   {"-|-|'k' is wired to 'f' by an earlier edge already: this one is left out"}});
}

}  // namespace
}  // namespace kelm::pipeline::check
