/*
 * Checks the layout map byte for byte, the exact refusal messages, and the ordering and flow
 * lookup that layout_files builds on. Documents are written as JSON text and parsed by doc_of,
 * then passed to layout_files or split_by_flow. The insert_layout_file test instead keeps one pair
 * of maps across two calls, since a clash depends on what the first call stored. Expected text is
 * compared exactly, so a change in key order, indentation or wording shows up here.
 */
#include "release/layout/layout_files.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "release/layout/layout_split.hpp"
#include "release/layout/layout_test_support.hpp"

namespace kelm::release::layout {
namespace {

using testing::defs_with_types;
using testing::doc_of;

// Built to be out of order and awkward: s2 comes before s1, "b" before "a" inside nested, one flow
// id holds a space and a slash, and match holds a quote, a backslash and a newline. The edge runs
// from one flow to the other, which shows whose file receives it.
constexpr std::string_view kFixture = R"({
  "flows": [{"id": "line 2/A", "name": "Línea 2"}, {"id": "main", "name": "Main", "disabled": true}],
  "nodes": [
    {"id": "s2", "type": "sink", "flow": "main", "x": 10, "y": 20.5,
     "settings": {"url": "${var:SINK_URL}", "nested": {"b": [], "a": {}}}},
    {"id": "s1", "type": "source", "flow": "line 2/A", "match": "a\"b\\c\n"}
  ],
  "edges": [{"id": "e1", "from": "s1", "to": "s2"}],
  "title": "plant"
})";

// Covers all the file kinds at once. PLANT comes from the given names and SINK_URL from the
// reference in the settings of s2, and both must appear in vars.example.json. The edge e1 is
// expected in the file of s1, with a from_port "out" that the fixture does not spell out.
TEST(LayoutFiles, GoldenBytesOfEveryFile) {
    versions::Defs defs = defs_with_types();
    defs.apps = nlohmann::json{{"schema", 1}, {"apps", {{"a", {{"id", "a"}}}}}};
    auto files = layout_files(doc_of(kFixture), defs, {"PLANT"});
    // ASSERT rather than EXPECT, because dereferencing a failed result below would not be valid.
    ASSERT_TRUE(files) << files.error().message;
    const LayoutFiles expected{
        {"apps.json", "{\n  \"apps\": {\n    \"a\": {\n      \"id\": \"a\"\n    }\n  },\n  \"schema\": 1\n}\n"},
        {"catalogue/press.cycle.json",
         "{\n  \"description\": \"one cycle\",\n  \"name\": \"press.cycle\",\n  \"object\": \"press\",\n"
         "  \"owner\": \"ops\",\n  \"schema\": {\n    \"type\": \"object\"\n  },\n  \"title\": \"Cycle\",\n"
         "  \"version\": 1\n}\n"},
        {"document.json", "{\n  \"extra\": {\n    \"title\": \"plant\"\n  },\n"
                          "  \"flow_order\": [\n    \"line 2/A\",\n    \"main\"\n  ]\n}\n"},
        {"flows/line%202%2FA.json",
         "{\n  \"edges\": [\n    {\n      \"from\": \"s1\",\n      \"from_port\": \"out\",\n      \"id\": \"e1\",\n"
         "      \"to\": \"s2\"\n    }\n  ],\n  \"flow\": {\n    \"id\": \"line 2/A\",\n"
         "    \"name\": \"L\xC3\xADnea 2\"\n  },\n  \"nodes\": [\n    {\n      \"flow\": \"line 2/A\",\n"
         "      \"id\": \"s1\",\n      \"match\": \"a\\\"b\\\\c\\n\",\n      \"type\": \"source\"\n    }\n  ]\n}\n"},
        {"flows/main.json",
         "{\n  \"edges\": [],\n  \"flow\": {\n    \"disabled\": true,\n    \"id\": \"main\",\n    \"name\": \"Main\"\n"
         "  },\n  \"nodes\": [\n    {\n      \"flow\": \"main\",\n      \"id\": \"s2\",\n      \"settings\": {\n"
         "        \"nested\": {\n          \"a\": {},\n          \"b\": []\n        },\n"
         "        \"url\": \"${var:SINK_URL}\"\n      },\n      \"type\": \"sink\",\n      \"x\": 10,\n"
         "      \"y\": 20.5\n    }\n  ]\n}\n"},
        {"lookups/shifts.schema.json",
         "{\n  \"columns\": [\n    \"to\",\n    \"from\"\n  ],\n  \"description\": \"shift codes\",\n"
         "  \"kind\": \"xref\",\n  \"name\": \"shifts\",\n  \"owner\": \"planning\"\n}\n"},
        {"vars.example.json", "{\n  \"PLANT\": \"\",\n  \"SINK_URL\": \"\"\n}\n"},
    };
    EXPECT_EQ(*files, expected);
}

TEST(LayoutFiles, BareDocumentGetsMainFlowAndEmptyFiles) {
    auto files = layout_files(doc_of(R"({"nodes":[{"id":"n","type":"pass"}],"edges":[]})"), {}, {});
    ASSERT_TRUE(files) << files.error().message;
    // The three are document.json, vars.example.json and flows/main.json; without apps in the
    // definitions there is no apps.json.
    EXPECT_EQ(files->size(), 3u);
    EXPECT_EQ(files->at("document.json"), "{\n  \"flow_order\": [\n    \"main\"\n  ]\n}\n");
    EXPECT_EQ(files->at("vars.example.json"), "{}\n");
    // The input node names no flow, so this text must have been added on the way to the file.
    EXPECT_NE(files->at("flows/main.json").find("\"flow\": \"main\""), std::string::npos);

    // A flow with no nodes still gets its file, with empty arrays rather than null or missing
    // keys.
    auto empty = layout_files(doc_of(R"({"flows":[{"id":"t","name":"T"}],"nodes":[],"edges":[]})"), {}, {});
    ASSERT_TRUE(empty);
    EXPECT_EQ(empty->at("flows/t.json"),
              "{\n  \"edges\": [],\n  \"flow\": {\n    \"id\": \"t\",\n    \"name\": \"T\"\n  },\n  \"nodes\": []\n}\n");
}

// The first four cases fail while nodes and edges are being assigned. The empty id and the case
// clash surface later, when the flow files are named.
TEST(LayoutFiles, RefusalsInCheckOrder) {
    struct Case {
        const char* doc;
        const char* message;
    };
    // In the last case "Main" is inserted first, so the message names it first but quotes the path
    // of the second flow, flows/main.json.
    const std::vector<Case> cases{
        {R"({"flows":[{"id":"a","name":"A"},{"id":"a","name":"B"}],"nodes":[],"edges":[]})", "duplicate flow id 'a'"},
        {R"({"flows":[{"id":"a","name":"A"}],"nodes":[{"id":"n","type":"t","flow":"b"}],"edges":[]})",
         "node 'n' belongs to unknown flow 'b'"},
        {R"({"flows":[{"id":"a","name":"A"}],"nodes":[{"id":"n","type":"t"},{"id":"n","type":"u"}],"edges":[]})",
         "duplicate node id 'n'"},
        {R"({"flows":[{"id":"a","name":"A"}],"nodes":[{"id":"n","type":"t"}],"edges":[{"id":"e","from":"x","to":"n"}]})",
         "edge 'e' starts at unknown node 'x'"},
        {R"({"flows":[{"id":"","name":"A"}],"nodes":[],"edges":[]})", "a flow has an empty id"},
        {R"({"flows":[{"id":"Main","name":"A"},{"id":"main","name":"B"}],"nodes":[],"edges":[]})",
         "flow 'Main' and flow 'main' map to the same file flows/main.json"},
    };
    for (const auto& c : cases) {
        auto files = layout_files(doc_of(c.doc), {}, {});
        ASSERT_FALSE(files) << c.doc;
        EXPECT_EQ(files.error().message, c.message) << c.doc;
    }
    // 151 plain letters need no escaping, so the stem is 151 bytes, one over the limit.
    auto long_flow = layout_files(doc_of(R"({"flows":[{"id":")" + std::string(151, 'f') + R"(","name":"A"}]})"), {}, {});
    ASSERT_FALSE(long_flow);
    EXPECT_EQ(long_flow.error().message, "flow id '" + std::string(151, 'f') + "' is too long for a file name");
}

// The two lenient cases: a target that does not exist is kept as written, and the number 7 counts
// as no flow name, so the node goes to "a" while its "flow": 7 survives in the output.
TEST(LayoutFiles, EdgeToAMissingNodeIsWrittenAndANonStringFlowGoesToTheFirstFlow) {
    auto files = layout_files(doc_of(R"({"flows":[{"id":"a","name":"A"},{"id":"b","name":"B"}],
        "nodes":[{"id":"n","type":"t","flow":7}],"edges":[{"id":"e","from":"n","to":"gone"}]})"),
                              {}, {});
    ASSERT_TRUE(files) << files.error().message;
    EXPECT_NE(files->at("flows/a.json").find("\"flow\": 7"), std::string::npos);
    EXPECT_NE(files->at("flows/a.json").find("\"to\": \"gone\""), std::string::npos);
}

TEST(InsertLayoutFile, CaseFoldedOwnersAcrossKinds) {
    LayoutOwners owners;
    LayoutFiles files;
    ASSERT_TRUE(insert_layout_file(owners, files, "catalogue/A.json", "x", "event type", "A"));
    auto clash = insert_layout_file(owners, files, "catalogue/a.json", "y", "event type", "a");
    ASSERT_FALSE(clash);
    EXPECT_EQ(clash.error().message, "event type 'A' and event type 'a' map to the same file catalogue/a.json");
    // The refused file must leave the map as it was.
    EXPECT_EQ(files.size(), 1u);
}

// Flow order is the document's, z before a, not alphabetical. Node c has no flow and joins z, a
// and b follow in flow a, and q comes last because its flow is unknown.
TEST(SplitByFlow, NodesByFlowThenIdEdgesByFromFlowThenFields) {
    const auto doc = split_by_flow(doc_of(R"({"flows":[{"id":"z","name":"Z"},{"id":"a","name":"A"}],
        "nodes":[{"id":"b","type":"t","flow":"a"},{"id":"q","type":"t","flow":"nowhere"},{"id":"c","type":"t"},
                 {"id":"a","type":"t","flow":"a"}],
        "edges":[{"id":"2","from":"a","to":"b"},{"id":"1","from":"b","to":"a"},{"id":"9","from":"c","to":"a"},
                 {"id":"0","from":"ghost","to":"a"},{"id":"1","from":"a","to":"c"}]})"));
    std::vector<std::string> nodes;
    for (const auto& n : doc.nodes) nodes.push_back(n.id);
    EXPECT_EQ(nodes, (std::vector<std::string>{"c", "a", "b", "q"}));
    std::vector<std::string> edges;
    for (const auto& e : doc.edges) edges.push_back(e.id + e.from);
    // Edge 9 leads because c is in z. Within flow a the id decides and then the source, giving 1a,
    // 1b, 2a; the edge from the missing node ghost sorts last despite its id 0.
    EXPECT_EQ(edges, (std::vector<std::string>{"9c", "1a", "1b", "2a", "0ghost"}));
    // The default is written into the node itself, so c now carries "z".
    EXPECT_EQ(doc.nodes.front().extra.at("flow"), "z");
}

// One node is changed step by step: no flow and the number 3 both give the default's position 0,
// "b" gives 1, and the unlisted "c" gives kUnknownFlow instead of the default.
TEST(NodeFlowIndex, StringFlowDefaultAndUnknown) {
    const std::map<std::string, std::size_t, std::less<>> positions{{"a", 0}, {"b", 1}};
    pipeline::model::FlowNode node;
    EXPECT_EQ(node_flow_index(positions, "a", node), 0u);
    node.extra["flow"] = "b";
    EXPECT_EQ(node_flow_index(positions, "a", node), 1u);
    node.extra["flow"] = 3;
    EXPECT_EQ(node_flow_index(positions, "a", node), 0u);
    node.extra["flow"] = "c";
    EXPECT_EQ(node_flow_index(positions, "a", node), kUnknownFlow);
}

}  // namespace
}  // namespace kelm::release::layout
