// Every rule of the route rule table against a caller of every role: the
// rows are read from the table itself, so a changed rule changes what is
// checked here.
#include <gtest/gtest.h>

#include "api/api_test_support.hpp"
#include "iam/route_rule.hpp"

namespace kelm::api {
namespace {

using testing::sample_rule_path;

class AccessMatrix : public testing::GuardFixture {};

// A pattern with its parameter names left out: the rule table and the
// router name parameters each their own way.
std::string shape(std::string_view pattern) {
    std::string out;
    // "/api/hooks/{name}" becomes "/api/hooks/{}": the opening brace writes both braces, and
    // everything up to the closing one is dropped.
    bool in_name = false;
    for (const char c : pattern) {
        if (c == '{') {
            in_name = true;
            out += "{}";
        } else if (c == '}') {
            in_name = false;
        } else if (!in_name) {
            out += c;
        }
    }
    return out;
}

// Tells whether a rule has a handler behind it. Rules without one are still checked, but a caller
// who gets past the guard then meets a 404.
bool has_route(std::string_view method, std::string_view pattern) {
    for (const auto& route : route_table())
        if (route.method == method && shape(route.pattern) == shape(pattern)) return true;
    return false;
}

// Sends one request per rule without credentials and one per caller, then compares the reply and
// the audit log with what the rule's own row predicts. No expected role or action is written out
// here.
TEST_F(AccessMatrix, EveryRuleAgainstEveryRole) {
    router();
    struct Caller {
        std::string name;
        std::string token;
        iam::Role role;
        std::string actor;
    };
    std::vector<Caller> callers;
    for (const iam::Role role : {iam::Role::Viewer, iam::Role::Operator, iam::Role::Editor, iam::Role::Admin}) {
        const std::string word(role.as_str());
        callers.push_back({word + " token", tokens_.at(word), role, word + "-bot"});
    }
    // The configured token belongs to no stored user, so its audit rows carry the fixed actor name
    // "api-token" with the admin role.
    callers.push_back({"configured token", testing::kToken, iam::Role::Admin, "api-token"});

    for (const auto& rule : iam::RouteRule::table()) {
        // Webhooks are let through before any check, whatever the caller.
        if (rule.method == "POST" && rule.pattern == "/api/hooks/{name}") continue;
        const std::string path = sample_rule_path(rule.pattern);
        SCOPED_TRACE(std::string(rule.method) + " " + path);
        // The sample path must lead back to this row. If another pattern took it, with a different
        // role or action, the expectations below would be drawn from the wrong rule.
        const auto looked_up = iam::RouteRule::lookup(rule.method, path);
        ASSERT_TRUE(looked_up);
        ASSERT_EQ(looked_up->min_role, rule.min_role);
        ASSERT_EQ(looked_up->action, rule.action);
        const bool routed = has_route(rule.method, rule.pattern);

        // What a request that got past the guard looks like: the stub handler's reply if the route
        // is mounted, otherwise the router's own 404. Either one proves that the guard let it
        // through.
        auto expect_passed = [&](const http::Response& r) {
            if (routed) {
                EXPECT_EQ(r.status, 200) << r.body;
                EXPECT_EQ(r.body, "reached");
            } else {
                EXPECT_EQ(r.status, 404) << r.body;
                EXPECT_EQ(r.body, R"({"error":"not found"})");
            }
        };

        // A rule without a minimum role is public. Leaving the loop here also keeps the
        // dereference of min_role further down valid.
        if (rule.min_role == std::nullopt) {
            expect_passed(send(std::string(rule.method), path));
            continue;
        }
        const auto anonymous = send(std::string(rule.method), path);
        EXPECT_EQ(anonymous.status, 401);
        EXPECT_EQ(testing::header_of(anonymous, "www-authenticate"), "Bearer");

        for (const auto& caller : callers) {
            SCOPED_TRACE(caller.name);
            // The newest row before and after the request is enough to see whether one was
            // written; comparing ids works without counting rows and however long the log has
            // grown.
            const auto before = audit_rows(1);
            const auto r = send(std::string(rule.method), path, {testing::GuardFixture::bearer_of(caller.token)});
            const auto after = audit_rows(1);
            // Roles are ordered, and a higher one covers what a lower one may do: an Operator rule
            // refuses a viewer and passes an admin.
            const bool allowed = caller.role >= *rule.min_role;
            if (allowed) {
                expect_passed(r);
            } else {
                EXPECT_EQ(r.status, 403) << r.body;
                const auto body = nlohmann::json::parse(r.body);
                EXPECT_EQ(body["required_role"], rule.min_role->as_str());
                EXPECT_EQ(body["role"], caller.role.as_str());
            }
            // One row for a refusal and for every audited pass; none else.
            const bool audited = !allowed || !rule.action.empty();
            // An empty log before the request makes any row a new one; otherwise the newest id
            // must have changed. If nothing was written, after[0] belongs to an earlier request
            // and must not be compared below.
            const bool wrote = !after.empty() && (before.empty() || after[0]["id"] != before[0]["id"]);
            EXPECT_EQ(wrote, audited);
            if (!wrote) continue;
            const auto& row = after[0];
            EXPECT_EQ(row["actor"], caller.actor);
            EXPECT_EQ(row["role"], caller.role.as_str());
            EXPECT_EQ(row["path"], path);
            EXPECT_EQ(row["method"], rule.method);
            if (allowed) {
                EXPECT_EQ(row["action"], rule.action);
                // An audited request that passes the guard but finds no handler ends in 404, and
                // its row says "error" rather than "ok".
                EXPECT_EQ(row["result"], routed ? "ok" : "error");
            } else {
                // A refusal under a rule that names no action still gets a row, under the general
                // action "access.denied".
                EXPECT_EQ(row["action"], rule.action.empty() ? "access.denied" : std::string(rule.action));
                EXPECT_EQ(row["result"], "denied");
            }
        }
    }
}

// Near misses of real patterns: a trailing slash, an empty parameter, a method without a rule, a
// mock path without a name. None of them may fall through as public, so an editor is refused and
// an admin passes.
TEST_F(AccessMatrix, PathsWithoutARuleNeedAdmin) {
    router();
    struct Case {
        std::string method;
        std::string path;
    };
    const Case cases[] = {{"GET", "/api/unknown"},
                          {"GET", "/api/flow/"},
                          {"POST", "/api/cases//assign"},
                          {"OPTIONS", "/api/flow"},
                          {"GET", "/mock"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.method + " " + c.path);
        EXPECT_EQ(send(c.method, c.path, {bearer_of(tokens_.at("editor"))}).status, 403);
        // Whether anything is mounted at the path does not matter here, just that the admin is not
        // stopped by the guard.
        EXPECT_NE(send(c.method, c.path, {bearer_of(tokens_.at("admin"))}).status, 403);
    }
    // The last request sent was the admin's, which passed, yet the newest row is still the
    // editor's refusal: a pass without a rule leaves no row.
    const auto rows = audit_rows(1);
    ASSERT_FALSE(rows.empty());
    EXPECT_EQ(rows[0]["action"], "access.denied");
    EXPECT_EQ(rows[0]["detail"], nlohmann::json({{"required_role", "admin"}}));
}

// Mock and MCP paths follow rules of their own. For a mock that is not public the method counts: a
// viewer may not DELETE, an operator may. For MCP a viewer is enough, so 404 instead of 403 shows
// that the guard was passed.
TEST_F(AccessMatrix, FixedRulesAheadOfTheTable) {
    security_->is_public_mock = [](std::string_view name) { return name == "billing"; };
    router();
    struct Case {
        std::string method;
        std::string path;
        std::string role;  // empty: no credentials
        int status;
    };
    const Case cases[] = {
        {"GET", "/mock/billing/x", "", 200},  // public
        {"GET", "/mock/ledger/x", "", 401},
        {"DELETE", "/mock/ledger/x", "viewer", 403},
        {"DELETE", "/mock/ledger/x", "operator", 200},
        {"POST", "/mcp", "", 401},
        {"POST", "/mcp", "viewer", 404},  // no MCP endpoint mounted here
        {"GET", "/mcp/anything", "viewer", 404},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.method + " " + c.path + " as " + c.role);
        std::vector<http::Header> headers;
        if (!c.role.empty()) headers.push_back(bearer_of(tokens_.at(c.role)));
        EXPECT_EQ(send(c.method, c.path, headers).status, c.status);
    }
}

}  // namespace
}  // namespace kelm::api
