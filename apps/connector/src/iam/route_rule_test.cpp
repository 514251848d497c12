/*
 * Checks the route table and the lookup built on it from two sides. The table tests walk all rows,
 * pinning how many carry each minimum role and sending a path built from each pattern back through
 * the lookup. The case test feeds hand-picked requests, among them ties, odd slashes, encoded
 * characters and prefixes outside the table, and compares role, action and parameters. Adding,
 * removing or re-ranking a route therefore means changing the counts here too.
 */
#include "iam/route_rule.hpp"

#include <gtest/gtest.h>

#include <map>
#include <set>

namespace kelm::iam {
namespace {

TEST(RouteRuleTable, CountsPerMinimumRole) {
    std::map<std::string, int> counts;
    std::set<std::pair<std::string_view, std::string_view>> keys;
    for (const RouteRule& rule : RouteRule::table()) {
        ++counts[std::string(rule.min_role_word())];
        // emplace reports false when the same method and pattern were seen before, so a duplicate
        // row fails here by name.
        EXPECT_TRUE(keys.emplace(rule.method, rule.pattern).second) << rule.method << " " << rule.pattern;
        EXPECT_TRUE(rule.pattern.starts_with("/")) << rule.pattern;
    }
    // The five counts below add up to this size (6 + 99 + 30 + 39 + 18 = 192), so no row can carry
    // another role word unnoticed.
    EXPECT_EQ(RouteRule::table().size(), 192u);
    EXPECT_EQ(counts["public"], 6);
    EXPECT_EQ(counts["viewer"], 99);
    EXPECT_EQ(counts["operator"], 30);
    EXPECT_EQ(counts["editor"], 39);
    EXPECT_EQ(counts["admin"], 18);
}

// Every row is found by its own pattern (parameters filled with a sample)
// unless an earlier or more literal row shadows it.
TEST(RouteRuleTable, EveryRowReachableThroughItsPattern) {
    for (const RouteRule& rule : RouteRule::table()) {
        std::string path;
        std::vector<std::string> expected;
        std::size_t start = 1;
        // The bound includes the size itself, so a pattern ending in a slash would still yield its
        // empty last segment and keep that slash in the path.
        while (start <= rule.pattern.size()) {
            std::size_t end = rule.pattern.find('/', start);
            if (end == std::string_view::npos) end = rule.pattern.size();
            std::string_view seg = rule.pattern.substr(start, end - start);
            path += '/';
            if (seg.starts_with("{")) {
                // Samples are numbered by position, so swapped parameters would show:
                // "/api/cases/{id}/assign" becomes "/api/cases/p0/assign" and expects {"p0"}.
                std::string sample = "p" + std::to_string(expected.size());
                expected.push_back(sample);
                path += sample;
            } else {
                path += seg;
            }
            start = end + 1;
        }
        auto match = RouteRule::lookup(rule.method, path);
        ASSERT_TRUE(match) << path;
        // A match does not name its pattern, so the row is recognised by its action, role and
        // parameters together.
        EXPECT_EQ(match->action, rule.action) << path;
        EXPECT_EQ(match->min_role, rule.min_role) << path;
        EXPECT_EQ(match->params, expected) << path;
    }
}

// When found is false, the role, action and params of a case are not compared.
struct LookupCase {
    std::string method;
    std::string path;
    bool found;
    std::string role;  // "public" or a role word
    std::string action;
    std::vector<std::string> params;
};

TEST(RouteRuleLookup, Cases) {
    // The first case captures "assign" as a parameter, which tells the from-report row from one
    // with a literal "assign" at the end. An empty segment fills no parameter, "a%2Fb" stays one
    // undecoded segment, and methods match by exact case.
    const std::vector<LookupCase> cases = {
        // Equal literal counts: the earlier row wins.
        {"POST", "/api/cases/from-report/assign", true, "operator", "case.from_report", {"assign"}},
        {"GET", "/api/versions/diff", true, "viewer", "", {}},
        {"DELETE", "/api/mocks/calls", true, "operator", "mock.clear_calls", {}},
        {"GET", "/api/cases/summary", true, "viewer", "", {}},
        {"GET", "/api/printers/lines", true, "viewer", "", {}},
        {"HEAD", "/api/status", true, "viewer", "", {}},
        {"GET", "/api/health", true, "public", "", {}},
        {"POST", "/api/hooks/erp", true, "public", "", {"erp"}},
        {"GET", "/api/flow/", false, "", "", {}},
        {"POST", "/api/cases//assign", false, "", "", {}},
        {"GET", "/api/events/a%2Fb", true, "viewer", "", {"a%2Fb"}},
        {"PUT", "/api/secrets/db", true, "admin", "secret.set", {"db"}},
        {"POST", "/mcp", true, "viewer", "", {}},
        {"DELETE", "/mcp/x/y", true, "viewer", "", {}},
        {"PATCH", "/mock/billing/x", true, "operator", "", {}},
        {"GET", "/mock", false, "", "", {}},
        {"OPTIONS", "/api/flow", false, "", "", {}},
        {"get", "/api/flow", false, "", "", {}},
        {"GET", "/metrics", true, "viewer", "", {}},
        {"GET", "/%61pi/secrets", false, "", "", {}},
        {"GET", "//api/secrets", false, "", "", {}},
        {"GET", "/mcpx", false, "", "", {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.method + " " + c.path);
        auto match = RouteRule::lookup(c.method, c.path);
        ASSERT_EQ(match.has_value(), c.found);
        if (!match) continue;
        EXPECT_EQ(match->min_role ? std::string(match->min_role->as_str()) : "public", c.role);
        EXPECT_EQ(match->is_public(), c.role == "public");
        EXPECT_EQ(match->action, c.action);
        EXPECT_EQ(match->params, c.params);
    }
}

}  // namespace
}  // namespace kelm::iam
