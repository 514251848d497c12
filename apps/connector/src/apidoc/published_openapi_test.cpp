/*
 * Tests the assembled document as a whole rather than the single builders. Apart from the title
 * cases it uses default inputs, so the frame, the tags and the management operations are checked
 * without a flow, a catalogue or apps. What is expected here is thus the least that a document
 * contains.
 */
#include "apidoc/published_openapi.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kelm::apidoc {
namespace {

// The JSON object keeps its keys sorted, so expected lists are alphabetical, whatever order the
// document was built in.
std::vector<std::string> keys(const json& object) {
    std::vector<std::string> out;
    for (const auto& [key, value] : object.items()) out.push_back(key);
    return out;
}

TEST(PublishedOpenapi, InfoTitleAndVersion) {
    struct Case {
        std::string name;
        std::uint64_t version;
        std::string title;
        std::string version_text;
    };
    const Case cases[] = {
        {"  Line 7  ", 12, "Line 7: published interfaces", "flow-12"},
        {"", 0, "Kelm Loom: published interfaces", "flow-0"},
        {" \t\xE2\x80\x83 ", 3, "Kelm Loom: published interfaces", "flow-3"},  // an em space is white space too
    };
    for (const auto& c : cases) {
        PublishedApiInputs inputs;
        inputs.connector_name = c.name;
        inputs.flow_version = c.version;
        // Takes a copy: the document is a temporary that is gone after this statement, and a
        // reference to its member would dangle.
        const json info = build_published_openapi(inputs)["info"];
        EXPECT_EQ(keys(info), (std::vector<std::string>{"description", "title", "version"}));
        EXPECT_EQ(info["title"], c.title) << c.name;
        EXPECT_EQ(info["version"], c.version_text);
        EXPECT_NE(info["description"].get<std::string>().find("(flow version " + std::to_string(c.version) + ")"),
                  std::string::npos);
    }
}

TEST(PublishedOpenapi, FixedFrame) {
    const json doc = build_published_openapi(PublishedApiInputs{});
    EXPECT_EQ(keys(doc),
              (std::vector<std::string>{"components", "externalDocs", "info", "openapi", "paths", "servers", "tags"}));
    EXPECT_EQ(doc["openapi"], "3.1.0");
    EXPECT_EQ(doc["servers"], json::parse(R"([{"url":"/","description":"This connector"}])"));
    EXPECT_EQ(doc["externalDocs"],
              json::parse(R"j({"description":"Business-event catalogue (AsyncAPI 3.0)","url":"/api/events/asyncapi"})j"));
    EXPECT_EQ(keys(doc["components"]), (std::vector<std::string>{"schemas", "securitySchemes"}));
    // Just the base schemas: with no flow no event type is referenced, and so none is stored.
    EXPECT_EQ(keys(doc["components"]["schemas"]),
              (std::vector<std::string>{"AppActionResult", "AppDataRequest", "Error", "RunResult"}));
    EXPECT_EQ(doc["components"]["securitySchemes"]["bearerAuth"]["description"],
              "The connector's API token, or a named `klx_\u2026` token. Browsers also have an OIDC session cookie "
              "(non-GET needs `X-Kelm-CSRF`).");

    // ASSERT ends the test on a wrong count, as the fixed indexes below could otherwise reach past
    // the end of the array.
    ASSERT_EQ(doc["tags"].size(), 17u);
    EXPECT_EQ(doc["tags"][0], json::parse(R"({"name":"Webhooks",
        "description":"Signed inbound webhooks of the deployed flows (no bearer token)."})"));
    EXPECT_EQ(doc["tags"][5]["name"], "Health and status");
    EXPECT_EQ(doc["tags"][16], json::parse(R"({"name":"Other","description":"Management API of the connector."})"));
    for (const auto& tag : doc["tags"]) EXPECT_NE(tag["name"], "Examples");
}

// Hook paths come from flow nodes, so none may appear here, while the management paths do not
// depend on the flow.
TEST(PublishedOpenapi, WithoutAFlowTheManagementApiIsStillThere) {
    const json doc = build_published_openapi(PublishedApiInputs{});
    EXPECT_TRUE(doc["paths"].contains("/api/ingest/{source}/{id}"));
    EXPECT_TRUE(doc["paths"].contains("/api/mocks"));
    EXPECT_TRUE(doc["paths"]["/mcp"].contains("post"));
    for (const auto& [path, item] : doc["paths"].items()) EXPECT_FALSE(path.starts_with("/api/hooks/")) << path;
}

TEST(PublishedOpenapi, EveryOperationIdIsUnique) {
    const json doc = build_published_openapi(PublishedApiInputs{});
    // insert() reports false for an id already seen, and the message then names the second
    // operation that uses it.
    std::set<std::string> ids;
    for (const auto& [path, item] : doc["paths"].items())
        for (const auto& [method, operation] : item.items())
            EXPECT_TRUE(ids.insert(operation["operationId"].get<std::string>()).second) << method << " " << path;
}

}  // namespace
}  // namespace kelm::apidoc
