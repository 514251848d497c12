/*
 * Feeds small flow documents to the ingest key export and checks the paths, operations and schemas
 * it leaves in a fresh `DocumentParts`. One helper runs the export with an in-memory catalogue and
 * the live ids of that same flow; another builds a flow with a single source node from a match and
 * optional extra members. The tests cover the described operation, the keys that give nothing, the
 * schema taken from a validate node and two nodes on one path.
 */
#include "apidoc/ingest_key_operations.hpp"

#include <gtest/gtest.h>

#include "apidoc/document_test_support.hpp"

#include <string>
#include <vector>

namespace kelm::apidoc {
namespace {

DocumentParts describe(const json& flow) {
    DocumentParts parts;
    const auto catalogue = events::EventCatalogue::in_memory();
    add_ingest_key_operations(flow, *catalogue, live_node_ids(flow), parts);
    return parts;
}

// `extra` is pasted in right after the match's closing quote, so it must start with a comma. A
// member repeated there overrides the earlier one, as the parser keeps the last value:
// `,"type":"sink"` turns the source into a sink.
json one_source(const std::string& match, const std::string& extra = "") {
    return json::parse(R"({"flows":[{"id":"main","name":""},{"id":"off","disabled":true}],
        "nodes":[{"id":"s1","type":"source","match":")" + match + "\"" + extra + "}]}");
}

TEST(IngestKeyOperations, PathsIdsAndParametersOfAKey) {
    // The `main` flow has an empty name, so its id serves as the label in every summary. Among the
    // keys, `a:b:c` checks that the split is at the first colon.
    const struct {
        std::string match;
        std::string path;
        std::string id;
        std::vector<std::string> parameters;
        std::string route_key;
    } cases[] = {
        {"ridozud:*", "/api/ingest/ridozud/{id}", "ingest_ridozud_any", {"id", "wait_ms"}, "`ridozud:{id}`"},
        {"line-1:m.01", "/api/ingest/line-1/m.01", "ingest_line_1_m_01", {"wait_ms"}, "`line-1:m.01`"},
        {"a:b:c", "/api/ingest/a/b:c", "ingest_a_b_c", {"wait_ms"}, "`a:b:c`"},
        {"App:x", "/api/ingest/App/x", "ingest_App_x", {"wait_ms"}, "`App:x`"},  // the exclusions are exact
    };
    for (const auto& c : cases) {
        const json paths = describe(one_source(c.match)).paths;
        // Stops the test before the lookups below, which would otherwise read a path that is not
        // in a const object.
        ASSERT_EQ(paths.size(), 1u) << c.match;
        ASSERT_TRUE(paths.contains(c.path)) << c.match;
        const json& op = paths[c.path]["post"];
        EXPECT_EQ(op["operationId"], c.id);
        EXPECT_EQ(testing::parameter_names(op["parameters"]), c.parameters) << c.match;
        EXPECT_EQ(op["summary"], "Push a record into `" + c.match + "` (flow main)");
        EXPECT_EQ(op["description"], "Enters the flow as route key " + c.route_key +
                                         "; waits until the flow has finished with the record and answers with the "
                                         "outcome.");
        EXPECT_EQ(op["x-required-role"], "operator");
        EXPECT_EQ(op["tags"], json::array({"Ingest keys"}));
        EXPECT_EQ(op["security"], json::parse(R"([{"bearerAuth":[]}])"));
        EXPECT_EQ(op["x-kelm-loom"], json::parse(R"({"flow":"main","source":"s1"})"));
    }
}

TEST(IngestKeyOperations, ParametersAndResponses) {
    const json op = describe(one_source("ridozud:*")).paths["/api/ingest/ridozud/{id}"]["post"];
    EXPECT_EQ(op["parameters"], json::parse(R"([
        {"name":"id","in":"path","required":true,"description":"Machine / record id (`[A-Za-z0-9._-]{1,64}`).",
         "schema":{"type":"string"}},
        {"name":"wait_ms","in":"query","required":false,
         "description":"How long to wait for the flow to finish with the record (default 30000, max 120000).",
         "schema":{"type":"integer","minimum":0,"maximum":120000}}])"));
    // nlohmann's default object is sorted by key, so the codes come out in ascending order
    // whatever order they were written in.
    std::vector<std::string> codes;
    for (const auto& [code, response] : op["responses"].items()) codes.push_back(code);
    EXPECT_EQ(codes, (std::vector<std::string>{"200", "202", "400", "404", "422", "503"}));
    EXPECT_EQ(op["responses"]["503"], json_body("Transient failure or a full sink (`Retry-After`)", run_result_ref()));
    EXPECT_EQ(op["responses"]["400"], json_body("Not a JSON object, or a bad source / id", error_ref()));
}

TEST(IngestKeyOperations, KeysThatAreNotPushedGiveNothing) {
    // Covers four reasons to skip a node: a source the connector feeds itself, a key lacking a
    // colon or one of its halves, a node that is disabled or in the disabled flow `off`, and a
    // node that is not a source.
    const struct {
        std::string match;
        std::string extra;
    } cases[] = {
        {"webhook:doku", ""},           {"app:finance-exceptions/decide", ""}, {"schedule:nightly-sales", ""},
        {"sftp:partner-orders", ""},    {"imap:inbox", ""},                    {"*", ""},
        {"ridozud:", ""},               {":m1", ""},                           {"orders/*", ""},
        {"line:1", R"(,"disabled":true)"}, {"line:1", R"(,"flow":"off")"},     {"line:1", R"(,"type":"sink")"},
    };
    for (const auto& c : cases) EXPECT_TRUE(describe(one_source(c.match, c.extra)).paths.empty()) << c.match << c.extra;
}

TEST(IngestKeyOperations, ValidatedEventTypeGivesItsSchema) {
    // The edge from `s1` to `v` is what ties the schema to the source: the event type is found by
    // following the flow, not on the source node.
    const json flow = json::parse(R"({"flows":[],"nodes":[
        {"id":"s1","type":"source","match":"pos:*"},
        {"id":"v","type":"validate","schema":"ticket.sold"}],"edges":[{"from":"s1","to":"v"}]})");
    auto catalogue = events::EventCatalogue::in_memory();
    // Without this type in the catalogue the checks below would fail for a reason that has nothing
    // to do with the export.
    ASSERT_TRUE(catalogue->get("ticket.sold")) << "a default event type of the catalogue";
    DocumentParts parts;
    add_ingest_key_operations(flow, *catalogue, live_node_ids(flow), parts);
    const json& op = parts.paths["/api/ingest/pos/{id}"]["post"];
    EXPECT_EQ(op["requestBody"]["content"]["application/json"]["schema"],
              json::parse(R"({"$ref":"#/components/schemas/ticket.sold"})"));
    EXPECT_TRUE(parts.schemas.contains("ticket.sold"));
    EXPECT_TRUE(op["description"].get<std::string>().ends_with(
        " The flow validates the record against the event type `ticket.sold`."));
}

TEST(IngestKeyOperations, LaterNodeOfOnePathWins) {
    // Has neither `flows` nor `edges`, so it also shows that the export copes with their absence.
    const json flow = json::parse(R"({"nodes":[
        {"id":"first","type":"source","match":"pos:*"},{"id":"second","type":"source","match":"pos:*"}]})");
    EXPECT_EQ(describe(flow).paths["/api/ingest/pos/{id}"]["post"]["x-kelm-loom"]["source"], "second");
}

}  // namespace
}  // namespace kelm::apidoc
