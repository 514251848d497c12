// The path and tag filter of the published OpenAPI document.
#include "api/mcp/openapi_filter.hpp"

#include <gtest/gtest.h>

namespace kelm::api::mcp {
namespace {

using nlohmann::json;

// Each path is a different case: a mixed item with shared parameters, an empty tag list beside a
// member that is not an object, two tags on one operation, a tag given as a bare string, and an
// item that is plain text. The top-level `tags` names Webhooks too, but lies outside what the
// filter may touch.
const json kDocument = json::parse(R"({
  "openapi": "3.1.0",
  "info": {"title": "plant"},
  "tags": [{"name": "Webhooks"}],
  "components": {"schemas": {"Order": {"type": "object"}}},
  "paths": {
    "/api/hooks/orders": {
      "parameters": [{"name": "id", "in": "query"}],
      "post": {"tags": ["Webhooks"]},
      "get": {"tags": ["Orders"]}
    },
    "/api/hooks/stock": {"post": {"tags": []}, "summary": "stock"},
    "/api/apps/finance/rows": {"get": {"tags": ["Finance", "Webhooks"]}},
    "/api/apps/plant": {"get": {"tags": "Webhooks"}},
    "/api/odd": "not an item"
  }
})");

// nlohmann::json keeps object keys sorted, so the keys come out in alphabetical order and the
// expected lists are written that way, not in the order of the fixture's text.
std::vector<std::string> paths_of(const json& doc) {
    std::vector<std::string> out;
    for (const auto& [key, item] : doc.at("paths").items()) out.push_back(key);
    return out;
}

TEST(PublishedOpenapiFilter, PrefixAndTag) {
    struct Case {
        const char* what;
        std::optional<std::string> prefix;
        std::optional<std::string> tag;
        std::vector<std::string> paths;
    };
    // Under the tag Webhooks, /api/apps/plant drops out because its `tags` is a string and not a
    // list, and /api/hooks/stock because its list is empty.
    const std::vector<Case> cases = {
        {"an empty prefix keeps every path",
         "",
         std::nullopt,
         {"/api/apps/finance/rows", "/api/apps/plant", "/api/hooks/orders", "/api/hooks/stock", "/api/odd"}},
        {"a prefix by bytes", "/api/hooks", std::nullopt, {"/api/hooks/orders", "/api/hooks/stock"}},
        {"a prefix in another case matches nothing", "/API", std::nullopt, {}},
        {"a tag alone", std::nullopt, "Webhooks", {"/api/apps/finance/rows", "/api/hooks/orders"}},
        {"the prefix first, then the tag", "/api/hooks", "Webhooks", {"/api/hooks/orders"}},
        {"a tag in another case", std::nullopt, "webhooks", {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The filter edits in place, so each row works on its own copy of the shared fixture.
        json doc = kDocument;
        filter_published_openapi(doc, c.prefix, c.tag);
        EXPECT_EQ(paths_of(doc), c.paths);
        // Nothing outside `paths` is touched.
        json rest = doc;
        json original = kDocument;
        rest.erase("paths");
        original.erase("paths");
        EXPECT_EQ(rest, original);
    }
}

TEST(PublishedOpenapiFilter, ATagKeepsOnlyTheOperationsCarryingIt) {
    json doc = kDocument;
    filter_published_openapi(doc, std::nullopt, "Webhooks");
    // Path-level `parameters` and the untagged operation are gone.
    EXPECT_EQ(doc.at("paths").at("/api/hooks/orders"), json::parse(R"({"post": {"tags": ["Webhooks"]}})"));
}

TEST(PublishedOpenapiFilter, NoFilterOrNoPathsLeavesTheDocument) {
    json doc = kDocument;
    filter_published_openapi(doc, std::nullopt, std::nullopt);
    EXPECT_EQ(doc, kDocument);
    // The three shapes are no `paths`, `paths` as an array, and a root that is not an object. Both
    // filters are set, so it is the shape check that leaves the document alone and not the early
    // return for absent filters.
    for (json odd : {json::parse(R"({"info": {}})"), json::parse(R"({"paths": []})"), json("text")}) {
        const json before = odd;
        filter_published_openapi(odd, "/x", "T");
        EXPECT_EQ(odd, before);
    }
}

}  // namespace
}  // namespace kelm::api::mcp
