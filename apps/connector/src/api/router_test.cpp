/*
 * Checks the API's routing in two layers: the static route table on its own, then a built router
 * that is handed requests through exchange(), which reports the response, whether the body was
 * read and the limit it was read under. The table is also the source of expectations, since the
 * large router test turns each row into a request and compares the answer with that same row. The
 * other router tests use fixed requests to pin the order of decisions: host and token first, then
 * path and method, then the body limit, then the handler. Two builders supply the router,
 * make_router() from the test support and dashboard_router() here, which adds a dashboard that can
 * be recognised in the answer. Each test builds its own router.
 */
#include "api/router.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <set>

#include "api/api_test_support.hpp"
#include "iam/route_rule.hpp"
#include "packages/packages_settings.hpp"

namespace kelm::api {
namespace {

using namespace testing;

// A request path for a pattern: captures filled with samples.
std::string sample_path(std::string_view pattern) {
    // Walks the pattern one segment at a time and writes each back behind a slash, so
    // "/api/lookups/{name}/import" becomes "/api/lookups/s1/import". The walk starts at 1 to step
    // over the leading slash. The loop runs while start <= size, not <, so that a last empty
    // segment is kept: "/" gives "/" and "/a/" gives "/a/".
    std::string out;
    std::size_t start = 1;
    while (start <= pattern.size()) {
        std::size_t end = pattern.find('/', start);
        // The last segment has no slash after it. Without this clamp, end + 1 would wrap from npos
        // to 0 and the walk would begin again without end.
        if (end == std::string_view::npos) end = pattern.size();
        const std::string_view seg = pattern.substr(start, end - start);
        out += '/';
        // The catch-all has to be tested before the plain capture, as "{*" also starts with "{".
        // Its sample holds a slash so that the capture has to span two segments.
        if (seg.starts_with("{*"))
            out += "a/b";
        else if (seg.starts_with("{"))
            out += "s1";
        else
            out += seg;
        // Steps over the slash. After the last segment end equals the pattern's size, so start
        // becomes size + 1 and the loop stops.
        start = end + 1;
    }
    return out;
}

// Builds the Allow value for one pattern from the table's own rows, in table order, with HEAD
// placed straight after GET. The rows GET and PUT of "/api/flow" give "GET,HEAD,PUT". The result
// is compared as a whole string, so the order of the methods counts as well as the set. A pattern
// without a row gives an empty string.
std::string expected_allow(std::string_view pattern) {
    std::string out;
    for (const RouteDef& r : route_table()) {
        if (r.pattern != pattern) continue;
        if (!out.empty()) out += ',';
        out += r.method;
        if (r.method == "GET") out += ",HEAD";
    }
    return out;
}

// Pins the size of the table, so adding or removing a route means changing these counts. There are
// fewer patterns than rows because a pattern has one row per method: 198 rows over 166 patterns
// leaves 32 rows that add a further method to a pattern already counted.
TEST(RouteTable, ShapeOfTheTable) {
    const auto routes = route_table();
    EXPECT_EQ(routes.size(), 198u);
    std::set<std::string_view> paths;
    std::set<int> groups;
    int last_group = 0;
    for (const RouteDef& r : routes) {
        paths.insert(r.pattern);
        groups.insert(r.group);
        // Equal numbers pass, as a group usually has several rows. Since the number may never
        // drop, the rows of a group also stay next to one another in the table.
        EXPECT_GE(r.group, last_group) << r.pattern;  // merge order
        last_group = r.group;
    }
    EXPECT_EQ(paths.size(), 166u);
    EXPECT_EQ(groups.size(), 34u);
}

// Works out the expected limit in steps where a later match replaces an earlier one: the default,
// then the route's group, then its exact pattern. A new pattern rule therefore belongs below the
// group rules. Patterns are compared without the method, so the value for "/api/promotions" holds
// for its GET row as well as its POST row, but not for "/api/promotions/send".
TEST(RouteTable, BodyLimitsWhereTheyDifferFromTheDefault) {
    for (const RouteDef& r : route_table()) {
        std::size_t expected = kDefaultBodyLimit;
        if (r.group_name == "api/apps") expected = 1'048'576;
        // In binary units the limits are 1 MiB for the apps group, 8 MiB plus 64 KiB for packages
        // (8'388'608 + 65'536), 32 MiB for a lookup import, 33 MiB for promotions and 16 MiB for
        // hooks.
        if (r.group_name == "api/packages") expected = 8'454'144;
        if (r.pattern == "/api/lookups/{name}/import") expected = 33'554'432;
        if (r.pattern == "/api/promotions") expected = 34'603'008;
        // The largest limit a webhook may set; each hook holds its calls to its own.
        if (r.pattern == "/api/hooks/{name}") expected = 16'777'216;
        EXPECT_EQ(r.body_limit, expected) << r.method << " " << r.pattern;
    }
}

// Every row of the table, through the router: its path reaches this route
// (method, group), the body limit comes from the route, an unmounted route
// answers 503 with the API's error body, and a method the path lacks gets
// 405 with the path's Allow.
TEST(RouterTable, EveryRouteThroughTheRouter) {
    auto router = make_router();
    // Routes that answer with a handler of their own, keyed by method and pattern with the
    // captures left unfilled. Being listed only exempts a route from the "is not available yet"
    // check; the match, body and 405 checks still run for it. A route that gains a handler has to
    // be added here, or that check fails on its new answer.
    const std::set<std::string> mounted = {"GET /api/secrets",
                                           "PUT /api/secrets/{name}",
                                           "DELETE /api/secrets/{name}",
                                           "GET /api/history/devices",
                                           "GET /api/history",
                                           "GET /api/config",
                                           "POST /api/config/reload",
                                           "GET /api/ws/live",
                                           "GET /api/devices",
                                           "GET /api/devices/{id}",
                                           "GET /api/discovery",
                                           "GET /api/mapping",
                                           "POST /api/mapping",
                                           "POST /api/mapping/csv",
                                           "GET /api/sources",
                                           "POST /api/sources",
                                           "DELETE /api/sources/{key}",
                                           "POST /api/sources/{key}/inject",
                                           "GET /api/pipeline/traces",
                                           "GET /api/pipeline/trace/{invocation_id}",
                                           "GET /api/backfill",
                                           "GET /api/push/status",
                                           "GET /api/push/dead",
                                           "DELETE /api/push/dead",
                                           "POST /api/push/dead/replay",
                                           "POST /api/hooks/{name}",
                                           "POST /api/ingest/{source}/{id}",
                                           "GET /api/pipeline/dead-letters",
                                           "GET /api/pipeline/dead-letters/audit",
                                           "POST /api/pipeline/dead-letters/replay",
                                           "POST /api/pipeline/dead-letters/discard",
                                           "GET /api/pipeline/dead-letters/{id}",
                                           "PUT /api/pipeline/dead-letters/{id}",
                                           "POST /api/pipeline/dead-letters/{id}/replay",
                                           "POST /api/pipeline/dead-letters/{id}/discard",
                                           "GET /api/schedules",
                                           "POST /api/schedules/preview",
                                           "POST /api/script/validate",
                                           "POST /api/script/generate",
                                           "GET /api/script/ai-status",
                                           "GET /api/flow",
                                           "PUT /api/flow",
                                           "POST /api/flow/validate",
                                           "POST /api/flow/test",
                                           "GET /api/flow/last-record",
                                           "GET /api/ws/flow",
                                           "GET /api/environment",
                                           "GET /api/versions",
                                           "GET /api/versions/diff",
                                           "GET /api/versions/{n}",
                                           "POST /api/versions/{n}/rollback",
                                           "GET /api/vars",
                                           "PUT /api/vars/{name}",
                                           "DELETE /api/vars/{name}",
                                           "GET /api/ws/collab",
                                           "GET /api/collab/draft",
                                           "POST /api/collab/deploy",
                                           "POST /api/collab/discard",
                                           "GET /api/health",
                                           "GET /api/ready",
                                           "GET /api/status",
                                           "GET /api/health/report",
                                           "GET /metrics",
                                           "GET /api/auth/users",
                                           "PUT /api/auth/users/{id}",
                                           "GET /api/auth/tokens",
                                           "POST /api/auth/tokens",
                                           "DELETE /api/auth/tokens/{id}",
                                           "GET /api/audit",
                                           "GET /api/audit/csv",
                                           "GET /api/auth/config",
                                           "GET /api/auth/me",
                                           "POST /api/auth/logout",
                                           "GET /api/auth/oidc/login",
                                           "GET /api/auth/oidc/callback",
                                           "GET /api/openapi",
                                           "PUT /api/openapi/{name}",
                                           "POST /api/soap/wsdl",
                                           "GET /api/connectors",
                                           "GET /api/connectors/{node}/files",
                                           "POST /api/connectors/{node}/poll",
                                           "GET /api/mocks",
                                           "GET /api/mocks/calls",
                                           "DELETE /api/mocks/calls",
                                           "PUT /api/mocks/{name}",
                                           "DELETE /api/mocks/{name}",
                                           "POST /api/mocks/{name}/reset",
                                           "GET /api/printers",
                                           "GET /api/printers/lines",
                                           "POST /api/printers/import",
                                           "GET /api/printers/jobs",
                                           "GET /api/printers/{id}",
                                           "PUT /api/printers/{id}",
                                           "DELETE /api/printers/{id}",
                                           "POST /api/printers/{id}/status",
                                           "POST /api/printers/{id}/jobs",
                                           "GET /api/traceability/jobs",
                                           "GET /api/traceability/lots",
                                           "GET /api/traceability/recall",
                                           "GET /api/assurance/board",
                                           "GET /api/assurance/report",
                                           "POST /api/assurance/scan",
                                           "GET /api/assurance/scans",
                                           "GET /api/assurance/status",
                                           "GET /api/approvals",
                                           "GET /api/approvals/{id}",
                                           "POST /api/approvals/{id}/approve",
                                           "POST /api/approvals/{id}/reject",
                                           "POST /api/approvals/{id}/resume",
                                           "GET /api/posting",
                                           "GET /api/golive/requests",
                                           "POST /api/golive/requests",
                                           "POST /api/golive/requests/{id}/approve",
                                           "POST /api/golive/requests/{id}/reject",
                                           "POST /api/golive/requests/{id}/cancel",
                                           "GET /api/siem/status",
                                           "POST /api/siem/test",
                                           "POST /api/obs/test",
                                           "GET /api/health/sla",
                                           "GET /api/reports/months",
                                           "GET /api/reports/monthly",
                                           "POST /api/reports/monthly/send",
                                           "GET /api/cases",
                                           "GET /api/cases/summary",
                                           "GET /api/cases/{id}",
                                           "POST /api/cases/{id}/assign",
                                           "POST /api/cases/{id}/comment",
                                           "POST /api/cases/{id}/status",
                                           "POST /api/cases/{id}/link",
                                           "POST /api/cases/bulk",
                                           "GET /api/events",
                                           "PUT /api/events",
                                           "GET /api/events/log",
                                           "GET /api/events/{name}",
                                           "PUT /api/events/{name}",
                                           "DELETE /api/events/{name}",
                                           "POST /api/events/{name}/validate",
                                           "GET /api/ws/events",
                                           "GET /api/examples",
                                           "GET /api/examples/{id}",
                                           "POST /api/examples/{id}/render",
                                           "GET /api/lookups",
                                           "GET /api/lookups/{name}",
                                           "PUT /api/lookups/{name}",
                                           "DELETE /api/lookups/{name}",
                                           "GET /api/lookups/{name}/entries",
                                           "POST /api/lookups/{name}/entries",
                                           "POST /api/lookups/{name}/entries/delete",
                                           "POST /api/lookups/{name}/import",
                                           "GET /api/lookups/{name}/csv",
                                           "GET /api/lookups/{name}/resolve",
                                           "GET /api/promotion",
                                           "POST /api/promotions/send",
                                           "POST /api/promotions",
                                           "GET /api/promotions",
                                           "GET /api/promotions/{id}",
                                           "POST /api/promotions/{id}/approve",
                                           "POST /api/promotions/{id}/reject",
                                           "GET /api/reconcile/reports",
                                           "GET /api/reconcile/reports/{id}",
                                           "GET /api/reconcile/reports/{id}/csv",
                                           "GET /api/reconcile/ledger",
                                           "GET /api/reconcile/ledger/entries",
                                           "GET /api/cases/csv",
                                           "GET /api/cases/digest",
                                           "POST /api/cases/digest",
                                           "POST /api/cases/from-report/{id}",
                                           "GET /api/apps",
                                           "POST /api/apps/validate",
                                           "GET /api/apps/{id}",
                                           "PUT /api/apps/{id}",
                                           "DELETE /api/apps/{id}",
                                           "POST /api/apps/{id}/publish",
                                           "POST /api/apps/{id}/unpublish",
                                           "POST /api/apps/{id}/revert",
                                           "GET /api/apps/{slug}/runtime",
                                           "POST /api/apps/{slug}/data/{source}",
                                           "POST /api/apps/{slug}/actions/{action}",
                                           "GET /api/openapi/published",
                                           "GET /api/openapi/published.yaml",
                                           "GET /api/events/asyncapi",
                                           "GET /api/packages",
                                           "GET /api/packages/catalogue",
                                           "GET /api/packages/{name}",
                                           "POST /api/packages/inspect",
                                           "POST /api/packages/install",
                                           "POST /api/packages/{name}/upgrade",
                                           "DELETE /api/packages/{name}"};
    // Offline, so the catalogue route answers without reaching for the
    // maker's catalogue.
    release::PackagesConfig offline;
    // Has to happen before the loop, which requests "GET /api/packages/catalogue" like any other
    // row.
    offline.catalogue_url.clear();
    packages::set_packages_settings(offline);
    const auto routes = route_table();
    for (std::size_t i = 0; i < routes.size(); ++i) {
        const RouteDef& r = routes[i];
        // The sample "s1" must not equal a literal segment that some other pattern has in the same
        // place. If it did, the path could match that literal route and the index check below
        // would fail.
        const std::string path = sample_path(r.pattern);
        SCOPED_TRACE(std::string(r.method) + " " + path);
        auto match = router->matcher().match(path);
        // Ends the test at once instead of carrying on, because match is dereferenced on the next
        // line.
        ASSERT_TRUE(match);
        // Matching takes two steps: the path yields an index shared by the rows of one pattern,
        // then the method picks the row. Comparing with i proves that the router numbers its
        // routes in table order, and that a literal such as "/api/printers/lines" is not taken by
        // "/api/printers/{id}".
        EXPECT_EQ(router->matcher().route_for(match->path_index, r.method), i);

        // The token is sent on every row so that the answer comes from the route and not from the
        // access check, which would give 401 first on a guarded path.
        auto request = make_request(std::string(r.method), path, {bearer()});
        const Exchange ex = exchange(*router, request);
        if (r.pattern == "/api/hooks/{name}") {
            // The hook route decides before the body: without an engine it
            // refuses with the header only.
            EXPECT_FALSE(ex.body_read);
            EXPECT_EQ(ex.response.status, 503);
            EXPECT_EQ(ex.response.body, R"({"error":"pipeline executor not installed","ok":false})");
        } else if (r.pattern.starts_with("/api/ws/")) {
            // A socket route refuses what is not an upgrade from the header.
            EXPECT_FALSE(ex.body_read);
            EXPECT_EQ(ex.response.status, 400);
            EXPECT_EQ(ex.response.body, "expected a WebSocket upgrade");
        } else {
            // Every other route asks for its body, mounted or not, even though none is given here.
            // The limit it asks with must be the one in its own row.
            EXPECT_TRUE(ex.body_read);
            EXPECT_EQ(ex.body_limit, r.body_limit);
        }
        // Looked up by pattern, not by the sample path, since the entries above keep their capture
        // names.
        if (!mounted.contains(std::string(r.method) + " " + std::string(r.pattern))) {
            EXPECT_EQ(ex.response.status, 503);
            // The doubled braces are fmt's escape for a literal brace. The message names the
            // pattern, so a client sees "{id}" in it and not the value it sent. Braces inside the
            // arguments are copied as they are.
            EXPECT_EQ(ex.response.body,
                      fmt::format(R"({{"error":"{} {} is not available yet","ok":false}})", r.method, r.pattern));
            EXPECT_EQ(header_of(ex.response, "content-type"), "application/json");
        }

        // TRACE stands for a method that no row has. The 405 must come before the body is read,
        // and it must come for unmounted routes too, as the path is known even where no handler
        // is.
        auto wrong = make_request("TRACE", path, {bearer()});
        const Exchange refused = exchange(*router, wrong);
        EXPECT_EQ(refused.response.status, 405);
        EXPECT_FALSE(refused.body_read);
        EXPECT_EQ(header_of(refused.response, "allow"), expected_allow(r.pattern));
    }
}

// One request and the answer expected for it. The target is passed on as written, so it may hold
// percent escapes, a double slash, a full URL with its own host, or a bare "*".
struct RouterCase {
    std::string method;
    std::string target;
    std::vector<http::Header> headers;
    int status;
    std::string body;  // empty: not checked
};

// The router with the test token and a dashboard that names the path it
// was given.
auto dashboard_router() {
    RouterOptions options;
    auto security = std::make_shared<ApiSecurity>();
    security->bind_addr = "127.0.0.1";
    // With a token set, guarded paths demand it: the rows below that send no bearer() to an API
    // path expect 401, while dashboard paths and the health route answer without it.
    security->iam->api_token = kToken;
    options.security = security;
    // Echoes the raw path so that a test can tell a dashboard answer from a route's and see
    // whether the path was decoded on the way. It answers through done before it returns.
    options.dashboard = [](http::Request&, std::string_view raw, ReplyFn done) {
        done(text_response(200, "dashboard " + std::string(raw)));
    };
    return routes::build_router(std::move(options));
}

// Tells apart who answers by status and body. A known path with a wrong method gives 405; an
// unknown API path gives 404 with a token but 401 without, so the token check comes before the
// fallback. "/mcp" gets the 404 too and does not fall to the dashboard, and a trailing slash makes
// "/api/flow/" a different, unknown path. The 503 rows name a part that is not running, which
// shows that the request got as far as the handler.
TEST(Router, MatchingAndFallback) {
    auto router = dashboard_router();
    // In the raw path rows, an escaped "a" or slash, or a doubled first slash, means the path does
    // not begin with "/api/" as written, so the dashboard gets it unchanged. A full URL is reduced
    // to its path but its host is still checked, and a foreign one gives 403 even before the
    // missing token gives 401. "a%2Fb" stays one segment and so still reaches the guarded secrets
    // route. "%FF" decodes to a byte that is not valid UTF-8, and the capture is refused with 400.
    const std::vector<RouterCase> cases = {
        {"PATCH", "/api/flow", {bearer()}, 405, ""},
        {"GET", "/api/flow/", {bearer()}, 404, R"({"error":"not found"})"},
        {"POST", "/mcp", {bearer()}, 404, R"({"error":"not found"})"},
        {"GET", "/api/nothing", {bearer()}, 404, R"({"error":"not found"})"},
        {"GET", "/api/nothing", {}, 401, R"({"error":"unauthorized"})"},
        {"GET", "/flows", {}, 200, "dashboard /flows"},
        {"POST", "/assets/x.js", {}, 200, "dashboard /assets/x.js"},
        {"GET", "/api/printers/lines", {bearer()}, 503, R"({"error":"printer registry is not running","ok":false})"},
        {"GET", "/api/printers/7", {bearer()}, 503, R"({"error":"printer registry is not running","ok":false})"},
        {"GET", "/api/promotions/5", {bearer()}, 503, R"({"error":"pipeline executor not installed","ok":false})"},
        {"GET",
         "/api/packages/x",
         {bearer()},
         404,
         R"({"code":"not_installed","error":"package 'x' is not installed","ok":false})"},
        {"HEAD", "/api/health", {}, 200, ""},  // public; no connector attached is still alive
        // One raw path for guard, rule and router: none of these reaches the
        // secrets handler without the guard having checked it.
        {"GET", "/%61pi/secrets", {}, 200, "dashboard /%61pi/secrets"},
        {"GET", "//api/secrets", {}, 200, "dashboard //api/secrets"},
        {"GET", "/api%2Fsecrets", {}, 200, "dashboard /api%2Fsecrets"},
        {"GET", "http://localhost/api/secrets", {}, 401, R"({"error":"unauthorized"})"},
        {"GET", "http://evil.example/api/secrets", {}, 403, R"({"error":"forbidden host"})"},
        {"DELETE", "/api/secrets/a%2Fb", {}, 401, R"({"error":"unauthorized"})"},
        {"DELETE", "/api/secrets/%FF", {bearer()}, 400, "Invalid URL: Invalid UTF-8 in `name`"},
        {"GET", "*", {}, 400, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.method + " " + c.target);
        auto request = make_request(c.method, c.target, c.headers);
        const Exchange ex = exchange(*router, request);
        EXPECT_EQ(ex.response.status, c.status);
        if (!c.body.empty()) {
            EXPECT_EQ(ex.response.body, c.body);
        }
        // The Allow value is written out because the one 405 row is for "/api/flow". A 405 row for
        // another path would need a value of its own.
        if (c.status == 405) {
            EXPECT_EQ(header_of(ex.response, "allow"), "GET,HEAD,PUT");
        }
    }
}

// A path no route takes reads no body: the dashboard and the 404 never use
// one, and held by the server it would be megabytes a connection.
TEST(Router, APathNoRouteTakesReadsNoBody) {
    auto router = dashboard_router();
    // The dashboard rows are read with a limit of 0, so the five bytes of "hello" are already too
    // many and give 413, while an empty body fits and the dashboard answers 200. "//api/flow" is
    // among them because the doubled slash keeps it from matching the route.
    const struct {
        std::string method;
        std::string target;
        std::string body;
        int status;
    } cases[] = {
        {"POST", "/assets/x.js", "hello", 413},
        {"PUT", "/flows", "hello", 413},
        {"DELETE", "//api/flow", "hello", 413},
        {"POST", "/assets/x.js", "", 200},
        // Paths that can only be a 404 answer so before any body.
        {"POST", "/api/nothing", "hello", 404},
        {"POST", "/mcp", "hello", 404},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.method + " " + c.target + " " + c.body);
        // The token matters for "/api/nothing", which would otherwise answer 401 and not the 404
        // this test is after.
        auto request = make_request(c.method, c.target, {bearer()});
        request.body = c.body;
        const Exchange ex = exchange(*router, request);
        // The two kinds of refusal differ in how the body is treated. A 404 is given without
        // asking for the body, so there is no limit to check; a dashboard path does ask, with a
        // limit of zero.
        if (c.status == 404) {
            EXPECT_FALSE(ex.body_read);
        } else {
            EXPECT_EQ(ex.body_limit, 0u);
        }
        EXPECT_EQ(ex.response.status, c.status);
    }
}

// The router answers HEAD as GET, body and all, so that the server can send
// the GET answer's length; the server leaves the body out.
TEST(Router, HeadAnswersAsGet) {
    auto router = make_router();
    auto get = make_request("GET", "/api/health");
    auto head = make_request("HEAD", "/api/health");
    const Exchange g = exchange(*router, get);
    const Exchange h = exchange(*router, head);
    EXPECT_EQ(h.response.status, g.response.status);
    // Two empty bodies would pass the size comparison below, so the GET answer must first be shown
    // to have one.
    EXPECT_FALSE(g.response.body.empty());
    EXPECT_EQ(h.response.body.size(), g.response.body.size());
    EXPECT_EQ(header_of(h.response, "content-type"), header_of(g.response, "content-type"));
}

// The body limit is decided after the access checks, so an unauthenticated
// oversized body is refused 401 without being read.
TEST(Router, BodyLimitsAfterTheAccessChecks) {
    auto router = make_router();
    // 1'572'864 bytes is 1.5 MiB, chosen to lie above the 1'048'576 of the apps group and below
    // the limit of the flow route. The same body can then be refused by one route and admitted by
    // the other.
    const std::string body_1_5_mib(1'572'864, 'x');
    auto anonymous = make_request("POST", "/api/apps/validate", {{"Content-Length", "1572864"}}, body_1_5_mib);
    const Exchange a = exchange(*router, anonymous);
    // The body is also over the apps limit, so a 413 here would mean that the size had been judged
    // before the token.
    EXPECT_EQ(a.response.status, 401);
    EXPECT_FALSE(a.body_read);

    // The same request with a token passes the access checks, and now the group's limit of 1 MiB
    // refuses it.
    auto apps = make_request("POST", "/api/apps/validate", {bearer()}, body_1_5_mib);
    EXPECT_EQ(exchange(*router, apps).response.status, 413);
    // Admitted under the flow's larger limit: the handler reads it and
    // refuses it for its content type, not its size.
    auto flow = make_request("POST", "/api/flow/validate", {bearer()}, body_1_5_mib);
    const Exchange f = exchange(*router, flow);
    EXPECT_TRUE(f.body_read);
    EXPECT_EQ(f.response.status, 415);

    // Read whole, then the table is looked up.
    auto import20 = make_request("POST", "/api/lookups/t/import", {bearer()}, std::string(20u << 20, 'c'));
    // 20 MiB is 20'971'520 bytes, under the import limit of 33'554'432, so the handler runs and
    // answers 404 because there is no table "t".
    EXPECT_EQ(exchange(*router, import20).response.status, 404);
    auto import40 = make_request("POST", "/api/lookups/t/import", {bearer()}, std::string(40u << 20, 'c'));
    // 40 MiB is 41'943'040 bytes and over the limit. The 413 in place of the 404 shows that the
    // size is judged before the table is looked up.
    EXPECT_EQ(exchange(*router, import40).response.status, 413);
}

// A caller's id is kept unchanged when it has 1 to 64 characters, each of a permitted kind, and is
// otherwise replaced, never trimmed or escaped. The request itself still goes ahead with the new
// id.
TEST(Router, RequestIds) {
    auto router = make_router();
    // The first id shows letters, digits and the marks "-", ".", ":" and "_" being accepted
    // together. The lengths 64 and 65 stand on either side of the limit. An empty header counts as
    // no usable id.
    const std::vector<std::pair<std::string, bool>> ids = {
        {"abc-1.2:3_X", true},
        {std::string(64, 'a'), true},
        {std::string(65, 'a'), false},
        {"has space", false},
        {"a/b", false},
        {"", false},
    };
    for (const auto& [given, kept] : ids) {
        SCOPED_TRACE(given);
        auto request = make_request("GET", "/api/health", {{"X-Request-Id", given}});
        const std::string id = header_of(exchange(*router, request).response, "x-request-id");
        if (kept) {
            EXPECT_EQ(id, given);
        } else {
            // A generated id is "req_" followed by 12 more characters, 16 in all. None of the
            // rejected samples starts with that prefix, so a rejected id passed through would be
            // noticed.
            EXPECT_EQ(id.size(), 16u);
            EXPECT_TRUE(id.starts_with("req_"));
        }
    }
    // Refusals carry the id too; only 401 asks for a bearer token.
    auto anonymous = make_request("GET", "/api/status", {{"X-Request-Id", "r1"}});
    const Exchange unauthorized = exchange(*router, anonymous);
    EXPECT_EQ(unauthorized.response.status, 401);
    EXPECT_EQ(header_of(unauthorized.response, "x-request-id"), "r1");
    EXPECT_EQ(header_of(unauthorized.response, "www-authenticate"), "Bearer");
    auto foreign = make_request("GET", "/api/status", {{"X-Request-Id", "r2"}, {"Host", "evil.example"}});
    const Exchange forbidden = exchange(*router, foreign);
    // This request lacks a token as well, so 403 and not 401 shows that the host is checked first.
    // The caller's id still comes back, which means it is settled before either refusal.
    EXPECT_EQ(forbidden.response.status, 403);
    EXPECT_EQ(header_of(forbidden.response, "x-request-id"), "r2");
    EXPECT_EQ(header_of(forbidden.response, "www-authenticate"), "<none>");
}

// Covers a listed origin, an unlisted one, and a router with no origins at all. The preflights
// carry no token, as browsers send them without credentials, so they have to be answered ahead of
// the token check.
TEST(Router, CorsPreflightAndOrigins) {
    // The origin is configured with a trailing slash, but browsers send Origin without one. The
    // checks below pass only if the slash is dropped when the policy is built.
    auto router = make_router({"https://ui.example.com/"});
    const std::vector<http::Header> preflight_from_ui = {{"Origin", "https://ui.example.com"},
                                                         {"Access-Control-Request-Method", "PUT"}};
    auto preflight = make_request("OPTIONS", "/api/flow", preflight_from_ui);
    const Exchange ok = exchange(*router, preflight);
    EXPECT_EQ(ok.response.status, 200);
    EXPECT_EQ(header_of(ok.response, "access-control-allow-origin"), "https://ui.example.com");
    EXPECT_EQ(header_of(ok.response, "access-control-allow-headers"),
              "authorization,content-type,x-kelm-csrf,x-request-id");
    // This list is the same whatever the path: it names POST and DELETE, though "/api/flow" takes
    // only GET and PUT. It says what the policy permits, unlike the Allow header of a 405.
    EXPECT_EQ(header_of(ok.response, "access-control-allow-methods"), "GET,POST,PUT,DELETE,OPTIONS");
    EXPECT_FALSE(ok.body_read);

    auto other = make_request("OPTIONS", "/api/flow",
                              {{"Origin", "https://evil.example"}, {"Access-Control-Request-Method", "PUT"}});
    // The unlisted origin is turned away by leaving the header out, and the browser then blocks
    // the call. The status is not checked, as the missing header is what decides.
    EXPECT_EQ(header_of(exchange(*router, other).response, "access-control-allow-origin"), "<none>");

    // An ordinary request from the allowed origin gets the origin echoed.
    auto get = make_request("GET", "/api/status", {bearer(), {"Origin", "https://ui.example.com"}});
    const Exchange got = exchange(*router, get);
    // The 503 is expected, since nothing stands behind the status route here. The origin has to be
    // on error answers too, or a page on the other origin could not read why its call failed.
    EXPECT_EQ(got.response.status, 503);
    EXPECT_EQ(header_of(got.response, "access-control-allow-origin"), "https://ui.example.com");

    // Without origins configured there is no CORS header anywhere.
    auto plain = make_router();
    auto options = make_request("OPTIONS", "/api/flow", preflight_from_ui);
    const Exchange none = exchange(*plain, options);
    // Looks at every header by prefix and not at a list of known names, so a CORS header added
    // later is caught as well. The names are compared in lower case.
    for (const auto& h : none.response.headers) EXPECT_FALSE(h.name.starts_with("access-control")) << h.name;
    auto get_plain = make_request("GET", "/api/health", {});
    // Vary must be missing as well: with no policy the answer does not depend on Origin, and the
    // header would only split caches.
    for (const auto& h : exchange(*plain, get_plain).response.headers)
        EXPECT_FALSE(h.name.starts_with("access-control") || h.name == "vary") << h.name;
}

TEST(Router, WildcardOriginIsLeftOut) {
    // With the wildcard left out no origin remains, and build returns an empty optional. That is
    // the same as having no CORS policy, not a policy that admits everyone.
    EXPECT_FALSE(CorsPolicy::build({"*"}).has_value());
    // One usable entry is enough for a policy, and the others are dropped without failing the
    // build: "*" as a wildcard and the last for its control character. Both trailing slashes of
    // the middle one are trimmed, not just one.
    auto policy = CorsPolicy::build({"*", "https://a.example//", "bad\x01"});
    // Stops here if there is no policy, because the next line dereferences it.
    ASSERT_TRUE(policy);
    EXPECT_EQ(policy->origins(), std::vector<std::string>{"https://a.example"});
}

}  // namespace
}  // namespace kelm::api
