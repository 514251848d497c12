/*
 * Checks the management operations against the live route rule table as well as against fixed
 * expectations. A helper runs the export on an empty paths object, and most tests then read single
 * operations from the result. Tagging and summary lookup are also called directly, since their
 * edge cases, such as doubled slashes or a lower-case method, do not occur in the exported paths.
 * The last test ties the summary table to the route rules, so adding or removing a route usually
 * means a change there.
 */
#include "apidoc/management_operations.hpp"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <utility>

#include <nlohmann/json.hpp>

#include "iam/route_rule.hpp"

namespace kelm::apidoc {
namespace {

using nlohmann::json;

json management_paths() {
    json paths = json::object();
    add_management_operations(paths);
    return paths;
}

// Returns a set, so the comparison is about which codes exist and not their order.
std::set<std::string> response_codes(const json& operation) {
    std::set<std::string> codes;
    for (const auto& [code, response] : operation["responses"].items()) codes.insert(code);
    return codes;
}

TEST(ManagementOperations, RowsBecomeOperations) {
    const json paths = management_paths();
    struct Case {
        std::string method;
        std::string path;
        std::string id;
        std::string tag;
        std::string summary;
        // An empty role means that no fixed value is expected; the operation is then compared with
        // the rule alone.
        std::string role;
        // Empty means that `x-audit-action` must be absent, not that it is an empty string.
        std::optional<std::string> audit;
        bool body;
        std::vector<std::string> parameters;
    };
    // The `/api/packages` row has no summary and no tag of its own, so it covers both fallbacks:
    // "GET /api/packages" and "Other".
    const Case cases[] = {
        {"get", "/api/health", "get__api_health", "Health and status", "Liveness (public)", "public", {}, false, {}},
        {"put", "/api/flow", "put__api_flow", "Flow and releases",
         "Deploy a flow document (validates and compiles everything first)", "editor", "flow.deploy", true, {}},
        {"get", "/api/flow", "get__api_flow", "Flow and releases", "The deployed flow document with its warnings",
         "viewer", {}, false, {}},
        {"post", "/api/apps/{slug}/data/{source}", "post__api_apps__slug__data__source_", "Apps",
         "Read an app data source", "viewer", {}, true, {"slug", "source"}},
        {"get", "/api/packages", "get__api_packages", "Other", "GET /api/packages", "viewer", {}, false, {}},
        {"get", "/api/examples", "get__api_examples", "Examples", "Example flows", "viewer", {}, false, {}},
        {"delete", "/api/mocks/calls", "delete__api_mocks_calls", "Mock services", "Clear recorded mock calls",
         "operator", "mock.clear_calls", false, {}},
        {"get", "/metrics", "get__metrics", "Health and status",
         "Prometheus metrics (insight.metrics.enabled, or the telemetry feature)", "viewer", {}, false, {}},
        {"get", "/api/openapi/published.yaml", "get__api_openapi_published_yaml", "Flow and releases",
         "This document as YAML", "viewer", {}, false, {}},
        {"put", "/api/pipeline/dead-letters/{id}", "put__api_pipeline_dead_letters__id_", "Operations",
         "Correct a dead letter", "", "deadletter.edit", true, {"id"}},
        {"get", "/api/pipeline/trace/{invocation_id}", "get__api_pipeline_trace__invocation_id_", "Operations",
         "One sampled trace", "viewer", {}, false, {"invocation_id"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.method + " " + c.path);
        // Both levels must exist before the const lookups that follow, as indexing a const json
        // with a missing key is undefined.
        ASSERT_TRUE(paths.contains(c.path) && paths[c.path].contains(c.method));
        const json& op = paths[c.path][c.method];
        // Rules hold upper-case methods, so the name is mapped back; anything but get, put and
        // post is taken as DELETE. Extend this chain before adding a case with another method.
        const auto rule = iam::RouteRule::lookup(c.method == "get" ? "GET" : c.method == "put" ? "PUT"
                                                 : c.method == "post" ? "POST" : "DELETE", c.path);
        ASSERT_TRUE(rule);
        // A public rule is handled first, since `min_role` is dereferenced for the others.
        const std::string role = rule->is_public() ? "public" : std::string(rule->min_role->as_str());
        if (!c.role.empty()) EXPECT_EQ(role, c.role);
        EXPECT_EQ(op["operationId"], c.id);
        EXPECT_EQ(op["tags"], json::array({c.tag}));
        EXPECT_EQ(op["summary"], c.summary);
        EXPECT_EQ(op["x-required-role"], role);
        // Folding absence and value into one optional lets a single comparison catch a missing
        // action, a wrong one and an unexpected one.
        std::optional<std::string> audit;
        if (op.contains("x-audit-action")) audit = op["x-audit-action"].get<std::string>();
        EXPECT_EQ(audit, c.audit);
        EXPECT_EQ(op.contains("requestBody"), c.body);
        if (c.body) EXPECT_EQ(op["requestBody"]["required"], false);
        std::vector<std::string> names;
        for (const auto& p : op["parameters"]) {
            EXPECT_EQ(p["in"], "path");
            EXPECT_EQ(p["required"], true);
            names.push_back(p["name"]);
        }
        EXPECT_EQ(names, c.parameters);
        const bool is_public = role == "public";
        EXPECT_EQ(op["security"], is_public ? json::array() : json::parse(R"([{"bearerAuth":[]}])"));
        // The two sets differ in 401 alone; 403 is listed for public routes too.
        const std::set<std::string> public_codes{"200", "400", "403", "404", "422"};
        const std::set<std::string> codes{"200", "400", "401", "403", "404", "422"};
        EXPECT_EQ(response_codes(op), is_public ? public_codes : codes);
        EXPECT_EQ(op["responses"]["403"]["content"]["application/json"]["schema"],
                  json::parse(R"({"$ref":"#/components/schemas/Error"})"));
        // Holds because no case lies under `/api/ws/`, the one group of rows that gets a
        // description.
        EXPECT_FALSE(op.contains("description"));
    }
}

TEST(ManagementOperations, WebSocketsHooksAndMcp) {
    const json paths = management_paths();
    const json& live = paths["/api/ws/live"]["get"];
    EXPECT_EQ(live["tags"], json::array({"Sources and data"}));
    EXPECT_EQ(live["description"], "WebSocket upgrade. Browsers pass the token as `?token=`.");
    // The webhook receiver is in the rule table but is skipped by the export.
    EXPECT_FALSE(paths.contains("/api/hooks/{name}"));
    // A single member, so `/mcp` is described for POST and nothing else.
    EXPECT_EQ(paths["/mcp"].size(), 1u);
    const json& mcp = paths["/mcp"]["post"];
    EXPECT_EQ(mcp["operationId"], "mcp");
    EXPECT_EQ(mcp["tags"], json::array({"Other"}));
    EXPECT_EQ(mcp["requestBody"]["required"], true);
    EXPECT_FALSE(mcp.contains("x-required-role") || mcp.contains("parameters") || mcp.contains("x-audit-action"));
    // The raw string needs its own delimiter because the description ends in `)"`, which would
    // close a plain raw string early.
    EXPECT_EQ(mcp["responses"], json::parse(R"j({"200":{"description":"MCP response (JSON or an event stream)"}})j"));
}

// Pins the two ways of writing: table rows replace one method and keep its neighbours, so the
// `put` survives, while `/mcp` is replaced as a whole and loses its `get`.
TEST(ManagementOperations, ReplacesAnEarlierOperationOnTheSamePathAndMethod) {
    json paths = json::parse(R"({"/api/health":{"get":{"operationId":"earlier"},"put":{"operationId":"kept"}},
                                 "/mcp":{"get":{"operationId":"gone"}}})");
    add_management_operations(paths);
    EXPECT_EQ(paths["/api/health"]["get"]["operationId"], "get__api_health");
    EXPECT_EQ(paths["/api/health"]["put"]["operationId"], "kept");
    EXPECT_FALSE(paths["/mcp"].contains("get"));
}

TEST(ManagementTag, FirstSegment) {
    // `/api/ws/collab` is tagged by `ws`, whereas `/api/collab/draft` falls to "Other" because
    // `collab` has no row. `//api/ready` shows that all leading slashes are dropped before `api/`.
    const std::pair<const char*, const char*> cases[] = {
        {"/api/printers/{id}", "Printers"}, {"/metrics", "Health and status"}, {"//api/ready", "Health and status"},
        {"/api/collab/draft", "Other"},     {"/api", "Other"},                 {"/api/ws/collab", "Sources and data"},
        {"/api/promotion", "Flow and releases"}, {"/apis/x", "Other"},
    };
    for (const auto& [path, tag] : cases) EXPECT_EQ(management_tag(path), tag) << path;
}

TEST(ManagementSummary, ExactOnMethodAndPath) {
    EXPECT_EQ(management_summary("GET", "/api/openapi/published"),
              "This document: OpenAPI 3.1 of every interface the connector exposes");
    // The lookup does not normalise its input: a lower-case method or a trailing slash finds
    // nothing.
    EXPECT_EQ(management_summary("get", "/api/health"), std::nullopt);
    EXPECT_EQ(management_summary("GET", "/api/packages"), std::nullopt);
    EXPECT_EQ(management_summary("GET", "/api/health/"), std::nullopt);
}

TEST(ManagementSummary, CoversEveryRouteRuleButTheListedOnes) {
    // Routes that knowingly have no summary. A new route must get either a summary or an entry
    // here, and a listed route that gains a summary has to leave the list.
    const std::set<std::pair<std::string, std::string>> without{
        {"GET", "/api/ws/collab"},         {"GET", "/api/collab/draft"},       {"POST", "/api/collab/deploy"},
        {"POST", "/api/collab/discard"},   {"GET", "/api/packages"},           {"GET", "/api/packages/catalogue"},
        {"GET", "/api/packages/{name}"},   {"POST", "/api/packages/inspect"},  {"POST", "/api/packages/install"},
        {"POST", "/api/packages/{name}/upgrade"}, {"DELETE", "/api/packages/{name}"}, {"POST", "/api/hooks/{name}"},
    };
    std::set<std::pair<std::string, std::string>> rows;
    std::size_t summarised = 0;
    for (const auto& rule : iam::RouteRule::table()) {
        const std::pair<std::string, std::string> row{std::string(rule.method), std::string(rule.pattern)};
        rows.insert(row);
        const bool has = management_summary(rule.method, rule.pattern).has_value();
        // Checks both directions at once: an unlisted row without a summary fails, and so does a
        // listed row that has one.
        EXPECT_EQ(has, !without.contains(row)) << row.first << " " << row.second;
        summarised += has;
    }
    // Catches stale exceptions, which the loop above cannot see because it visits just the rows
    // that exist.
    for (const auto& row : without) EXPECT_TRUE(rows.contains(row)) << row.first << " " << row.second;
    // Every summary names a row: the table has 180 entries, all of them met.
    EXPECT_EQ(summarised, 180u);
}

}  // namespace
}  // namespace kelm::apidoc
