/*
 * Pins down the shared building blocks of the API document: identifier folding, flow labels, the
 * set of live nodes, the search for the event type a source leads to, and the fixed JSON shapes.
 * The pieces build on each other: live_node_ids filters the flow, find_validated_event_type walks
 * only that set, and source_request_body gives the body for a source while adding to a schemas
 * object the caller owns. Flows are small JSON texts and catalogues are held in memory, so a case
 * can be read on its own.
 */
#include "apidoc/openapi_builders.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "apps/store/apps_doc.hpp"
#include "events/event_catalogue.hpp"

namespace kelm::apidoc {
namespace {

// Folding counts characters, not bytes: the third input is a three-byte and a four-byte character
// and gives two underscores, not seven. Existing underscores stay and runs are not merged, so
// different inputs can fold to one text, which callers that build keys from it have to handle.
TEST(ToIdentifier, ReplacesEachCharacterOnce) {
    const std::pair<std::string, std::string> cases[] = {
        {"/api/hooks/order-in", "_api_hooks_order_in"},
        {"Z\xC3\xBCrich-1", "Z_rich_1"},  // ü is two bytes, one "_"
        {"\xE2\x82\xAC\xF0\x9F\x98\x80", "__"},
        {"", ""},
        {"a__b", "a__b"},
        {"AbC09", "AbC09"},
    };
    for (const auto& [in, out] : cases) EXPECT_EQ(to_identifier(in), out) << in;
}

// An empty flow name falls back to the id (f2), and an id that is not in the list is shown as it
// stands (gone). A missing or non-text `flow`, such as 7, takes the first flow's label; "main" is
// left for an empty flow list.
TEST(FlowLabel, UsesTheNodesFlowOrTheFirstOrMain) {
    const json flows = json::parse(R"([{"id":"f1","name":"Orders"},{"id":"f2","name":""}])");
    struct Case {
        json flows;
        json node;
        std::string label;
    };
    const Case cases[] = {
        {flows, json::parse(R"({"flow":"f1"})"), "Orders"},
        {flows, json::parse(R"({"flow":"f2"})"), "f2"},
        {flows, json::parse(R"({})"), "Orders"},
        {flows, json::parse(R"({"flow":7})"), "Orders"},
        {flows, json::parse(R"({"flow":"gone"})"), "gone"},
        {json::array(), json::parse(R"({})"), "main"},
    };
    for (const auto& c : cases) EXPECT_EQ(flow_label(c.flows, c.node), c.label) << c.node.dump();
}

// `disabled` counts only as the boolean true, so node s with the text "yes" stays live. Node o
// falls out through its flow, while u stays because an unlisted flow is not a disabled one.
TEST(LiveNodeIds, LeavesOutCommentsDisabledNodesAndDisabledFlows) {
    const json flow = json::parse(R"({
      "flows":[{"id":"a"},{"id":"off","disabled":true}],
      "nodes":[
        {"id":"n1","type":"pass"},
        {"id":"c","type":"comment"},
        {"id":"d","type":"pass","disabled":true},
        {"id":"s","type":"pass","disabled":"yes"},
        {"id":"o","type":"pass","flow":"off"},
        {"id":"u","type":"pass","flow":"unknown.type"}
      ]})");
    EXPECT_EQ(live_node_ids(flow), (LiveNodeIds{"n1", "s", "u"}));
    // With no flows every node without a `flow` text is in "main".
    const json bare = json::parse(R"({"flows":[],"nodes":[{"id":"x","type":"pass"}]})");
    EXPECT_EQ(live_node_ids(bare), (LiveNodeIds{"x"}));
    // An object without `nodes` gives an empty set rather than an exception, so {} can stand for
    // "no flow deployed".
    EXPECT_TRUE(live_node_ids(json::object()).empty());
}

// Splices both array texts in as they are, so they must be valid JSON or json::parse throws.
// `flows` is empty, which leaves liveness to each node's own type and `disabled` member.
json graph(const char* nodes, const char* edges) {
    return json::parse(std::string(R"({"flows":[],"nodes":)") + nodes + R"(,"edges":)" + edges + "}");
}

// The walk starts at node s. In the first case near is one edge away and far is two, so near wins
// although the edge towards far is listed first. In the second, s reaches a before b, so a's
// target A is taken even though b's edge stands earlier in the document.
TEST(FindValidatedEventType, WalksBreadthFirstSkippingErrorPorts) {
    struct Case {
        const char* name;
        json flow;
        std::optional<std::string> expected;
    };
    const Case cases[] = {
        {"the nearer validate node wins",
         graph(R"([{"id":"s","type":"webhook"},{"id":"p","type":"pass"},{"id":"far","type":"validate","schema":"far"},
                   {"id":"near","type":"validate","schema":"near"}])",
               R"([{"from":"s","to":"p"},{"from":"p","to":"far"},{"from":"s","to":"near"}])"),
         "near"},
        {"same distance: the earlier-visited node's target wins",
         graph(R"([{"id":"s","type":"webhook"},{"id":"a","type":"pass"},{"id":"b","type":"pass"},
                   {"id":"va","type":"validate","schema":"A"},{"id":"vb","type":"validate","schema":"B"}])",
               R"([{"from":"s","to":"a"},{"from":"s","to":"b"},{"from":"b","to":"vb"},{"from":"a","to":"va"}])"),
         "A"},
        {"between edges of one node the first in the document",
         graph(R"([{"id":"s","type":"webhook"},{"id":"v2","type":"validate","schema":"two"},
                   {"id":"v1","type":"validate","schema":"one"}])",
               R"([{"from":"s","to":"v2"},{"from":"s","to":"v1"}])"),
         "two"},
        {"an error port is not followed",
         graph(R"([{"id":"s","type":"webhook"},{"id":"v","type":"validate","schema":"t"}])",
               R"([{"from":"s","from_port":"error","to":"v"}])"),
         std::nullopt},
        {"a missing port counts as out",
         graph(R"([{"id":"s","type":"webhook"},{"id":"v","type":"validate","schema":"t"}])", R"([{"from":"s","to":"v"}])"),
         "t"},
        {"a node outside the live set is not reached",
         graph(R"([{"id":"s","type":"webhook"},{"id":"v","type":"validate","schema":"t","disabled":true}])",
               R"([{"from":"s","to":"v"}])"),
         std::nullopt},
        {"a validate node without a text schema is walked through",
         graph(R"([{"id":"s","type":"webhook"},{"id":"v","type":"validate","schema":3},
                   {"id":"w","type":"validate","schema":"after"}])",
               R"([{"from":"s","to":"v"},{"from":"v","to":"w"}])"),
         "after"},
        {"the later of two nodes with one id is found",
         graph(R"([{"id":"s","type":"webhook"},{"id":"v","type":"pass"},{"id":"v","type":"validate","schema":"late"}])",
               R"([{"from":"s","to":"v"}])"),
         "late"},
        {"a cycle ends", graph(R"([{"id":"s","type":"webhook"},{"id":"p","type":"pass"}])",
                               R"([{"from":"s","to":"p"},{"from":"p","to":"s"}])"),
         std::nullopt},
    };
    for (const auto& c : cases)
        EXPECT_EQ(find_validated_event_type(c.flow, live_node_ids(c.flow), "s"), c.expected) << c.name;
}

// A refused type is reported by name but does not stop the test, which then goes on with a
// catalogue that lacks it.
std::shared_ptr<events::EventCatalogue> catalogue_with(std::vector<release::EventType> types) {
    auto catalogue = events::EventCatalogue::in_memory();
    for (auto& type : types) {
        // Copied first because the move below leaves type.name unspecified by the time the message
        // is built.
        const std::string name = type.name;
        auto stored = catalogue->register_type(std::move(type));
        EXPECT_TRUE(stored) << name << ": " << (stored ? "" : stored.error().message);
    }
    return catalogue;
}

// The empty default title exercises the fallback to the type's name. Version 3 is what shows up as
// `:v3` in the expected `$id` values.
release::EventType event_type(std::string name, json schema, std::string title = "", std::string description = "What happened") {
    release::EventType type;
    type.name = std::move(name);
    type.title = std::move(title);
    type.description = std::move(description);
    type.owner = "sales";
    type.version = 3;
    type.schema = std::move(schema);
    return type;
}

TEST(EventTypeSchemaRef, StoresTheAdjustedSchemaOnceAndNeverOverwrites) {
    auto catalogue = catalogue_with({
        event_type("order.placed",
                   json::parse(R"({"$schema":"https://json-schema.org/draft/2020-12/schema","type":"object"})"),
                   "Order placed", "An order came in"),
        event_type("bare.type", json::parse(R"({"type":"object"})")),
        event_type("full.type",
                   json::parse(R"({"$schema":"https://json-schema.org/draft/2020-12/schema","$id":"urn:x",
                                   "title":"T","description":"D","type":"object"})"),
                   "Other", "Other text"),
    });
    json schemas = json::object();
    base_component_schemas(schemas);
    // A schema a path builder wrote under a type's name is never replaced.
    schemas["written.type"] = json{{"type", "string"}};

    EXPECT_EQ(event_type_schema_ref(schemas, *catalogue, "order.placed"),
              json::parse(R"({"$ref":"#/components/schemas/order.placed"})"));
    // `$schema` is dropped, and the missing `$id`, title and description are filled in from the
    // catalogue entry: name order.placed with version 3 gives
    // `urn:kelm-loom:event:order.placed:v3`.
    EXPECT_EQ(schemas["order.placed"], json::parse(R"({"$id":"urn:kelm-loom:event:order.placed:v3",
        "title":"Order placed","description":"An order came in","type":"object"})"));
    EXPECT_FALSE(schemas.contains("bare.type")) << "nothing stored before it is asked for";
    event_type_schema_ref(schemas, *catalogue, "bare.type");
    EXPECT_EQ(schemas["bare.type"],
              json::parse(R"({"$id":"urn:kelm-loom:event:bare.type:v3","title":"bare.type","description":"What happened",
                          "type":"object"})"));
    event_type_schema_ref(schemas, *catalogue, "full.type");
    // A schema that brings its own `$id`, title and description keeps them over the entry's
    // "Other" texts; only `$schema` goes.
    EXPECT_EQ(schemas["full.type"], json::parse(R"({"$id":"urn:x","title":"T","description":"D","type":"object"})"));

    // This catalogue does know written.type, as an object. The surviving string schema therefore
    // shows that an existing entry is kept, not that the lookup failed.
    auto with_written = catalogue_with({event_type("written.type", json::parse(R"({"type":"object"})"))});
    EXPECT_EQ(event_type_schema_ref(schemas, *with_written, "written.type"),
              json::parse(R"({"$ref":"#/components/schemas/written.type"})"));
    EXPECT_EQ(schemas["written.type"], (json{{"type", "string"}}));

    // An unknown type must leave no trace, or a stray entry would end up in the published
    // components.
    const json before = schemas;
    EXPECT_EQ(event_type_schema_ref(schemas, *catalogue, "no.such.type"), std::nullopt);
    EXPECT_EQ(schemas, before);
}

// Three sources cover the three outcomes: s leads to a type in the catalogue, s2 to a name the
// catalogue lacks, and s3 to no validate node at all.
TEST(SourceRequestBody, FallsBackToTheFreeObjectButKeepsTheName) {
    auto catalogue = catalogue_with({event_type("known.type", json::parse(R"({"type":"object"})"))});
    const json flow = graph(R"([{"id":"s","type":"webhook"},{"id":"v","type":"validate","schema":"known.type"},
                                {"id":"s2","type":"webhook"},{"id":"v2","type":"validate","schema":"unknown.type"},
                                {"id":"s3","type":"webhook"}])",
                            R"([{"from":"s","to":"v"},{"from":"s2","to":"v2"}])");
    const auto live = live_node_ids(flow);
    json schemas = json::object();
    const json free_body = json::parse(
        R"({"required":true,"content":{"application/json":{"schema":{"type":"object","additionalProperties":true}}}})");

    auto known = source_request_body(schemas, flow, *catalogue, "s", live);
    EXPECT_EQ(known.body,
              json::parse(R"({"required":true,"content":{"application/json":{"schema":{"$ref":"#/components/schemas/known.type"}}}})"));
    EXPECT_EQ(known.event_type, "known.type");
    // The name is reported even though no schema was found, so an operation's description can
    // still mention the event type beside a free-form body.
    auto unknown = source_request_body(schemas, flow, *catalogue, "s2", live);
    EXPECT_EQ(unknown.body, free_body);
    EXPECT_EQ(unknown.event_type, "unknown.type");
    auto none = source_request_body(schemas, flow, *catalogue, "s3", live);
    EXPECT_EQ(none.body, free_body);
    EXPECT_EQ(none.event_type, std::nullopt);
}

TEST(NextPublishedApp, SkipsEntriesWithoutAPublishedCopy) {
    std::map<std::string, apps::AppEntry> entries;
    entries["a"] = apps::AppEntry{.id = "a", .slug = "alpha", .published = json{{"id", "a"}}};
    entries["b"] = apps::AppEntry{.id = "b", .slug = "beta"};
    entries["c"] = apps::AppEntry{.id = "c", .slug = "gamma", .published = json{{"id", "c"}}};
    // The loop below has no increment: next_published_app moves this iterator itself, past skipped
    // entries and past the one it returns, and gives an empty result at the end.
    auto it = entries.cbegin();
    std::vector<std::string> slugs;
    while (auto app = next_published_app(it, entries.cend())) slugs.push_back(app->first);
    EXPECT_EQ(slugs, (std::vector<std::string>{"alpha", "gamma"}));
}

TEST(SharedBuilders, WriteTheFixedShapes) {
    EXPECT_EQ(json_body("", json{{"type", "object"}}),
              json::parse(R"({"description":"","content":{"application/json":{"schema":{"type":"object"}}}})"));
    EXPECT_EQ(tag_object("Webhooks", "d"), json::parse(R"({"name":"Webhooks","description":"d"})"));
    // Comparing dumps instead of values pins the serialized text as well.
    EXPECT_EQ(run_result_ref().dump(), R"({"$ref":"#/components/schemas/RunResult"})");
    EXPECT_EQ(error_ref().dump(), R"({"$ref":"#/components/schemas/Error"})");
    json schemas = json::object();
    base_component_schemas(schemas);
    EXPECT_EQ(schemas["Error"].dump(),
              R"({"properties":{"error":{"type":"string"},"ok":{"const":false,"type":"boolean"}},"required":["error"],"type":"object"})");
    EXPECT_EQ(schemas["RunResult"]["properties"]["error"]["type"], json::parse(R"(["string","null"])"));
    EXPECT_FALSE(schemas["RunResult"].contains("required"));
    EXPECT_FALSE(schemas["AppDataRequest"].contains("additionalProperties"));
    EXPECT_EQ(schemas["AppActionResult"]["description"], "`{ok, message?, result?, \u2026}` of the action");
}

}  // namespace
}  // namespace kelm::apidoc
