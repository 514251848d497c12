/*
 * Runs the access guard in process, without a server or a router. Case tables go through run,
 * which builds a request, parses its target and hands both to access_check; that plans first and
 * looks for a caller if the plan asks for one. The outcome is reduced to one number, the refusal's
 * status or 0 for a pass. The security settings come from loopback, built anew on each call, so a
 * test can alter its own and leave the others alone. The last test calls the host parsing helpers
 * directly.
 */
#include "api/access_guard.hpp"

#include <gtest/gtest.h>

#include "api/api_test_support.hpp"
#include "iam/credential_generation.hpp"

namespace kelm::api {
namespace {

using testing::make_request;

// Both guard steps in one, blocking inline as the router does on its pool.
GuardOutcome access_check(const ApiSecurity& security, const http::Request& request, const RawTarget& target) {
    // The plan settles what needs no credentials: a foreign Host on a public path is refused here,
    // though no caller would ever be looked up for it. The refusal has to be tested before
    // needs_caller, or such a request would count as a pass.
    GuardPlan plan = plan_access(security, request, target);
    if (plan.refusal) return {std::move(plan.refusal), std::nullopt, std::nullopt};
    // An outcome with neither refusal nor identity is a pass without a caller, as for public
    // rules.
    if (!plan.needs_caller) return {};
    return check_caller(security, request, target, plan);
}

struct GuardCase {
    std::string name;
    std::string method;
    std::string target;
    std::vector<http::Header> headers;
    int status;  // 0: passes
};

void run(const ApiSecurity& security, const std::vector<GuardCase>& cases) {
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto request = make_request(c.method, c.target, c.headers);
        auto target = read_raw_target(request.target);
        // ASSERT leaves run at the first target that does not parse, so the later cases of that
        // table are not reached.
        ASSERT_TRUE(target);
        const GuardOutcome out = access_check(security, request, *target);
        EXPECT_EQ(out.refusal ? out.refusal->status : 0, c.status);
    }
}

// Settings for a server bound to loopback, where foreign Host values are refused. The plus sign in
// the token matters: in a query it has to be sent as %2B, so the WebSocket cases also cover
// percent-decoding. The CORS entry carries a port and a trailing slash on purpose, as the Origin
// comparison must cope with both.
ApiSecurity loopback() {
    ApiSecurity s;
    s.bind_addr = "127.0.0.1";
    s.iam->api_token = "abc+d";
    s.cors_origins = {"https://ui.example.com:8443/"};
    s.is_public_mock = [](std::string_view name) { return name == "billing"; };
    return s;
}

const http::Header kBearer{"Authorization", "Bearer abc+d"};

// The webhook exemption is narrow: a POST with exactly one name after /api/hooks/. Another method,
// an empty name or a nested path falls back to needing a caller, hence 401. Dashboard assets skip
// the Host check but not the Origin check.
TEST(AccessGuard, PassesBeforeAnyCheck) {
    run(loopback(),
        {
            {"webhook", "POST", "/api/hooks/erp", {{"Host", "evil.example"}, {"Origin", "https://evil.example"}}, 0},
            {"webhook GET", "GET", "/api/hooks/erp", {}, 401},
            {"hooks root", "POST", "/api/hooks/", {}, 401},
            {"hooks nested", "POST", "/api/hooks/a/b", {}, 401},
            {"public mock", "GET", "/mock/billing/x", {}, 0},
            {"private mock", "GET", "/mock/other/x", {}, 401},
            {"public rule", "GET", "/api/health", {}, 0},
            {"dashboard", "GET", "/assets/index.js", {{"Host", "evil.example"}}, 0},
            {"dashboard foreign origin", "GET", "/assets/index.js", {{"Origin", "https://evil.example"}}, 403},
        });
}

// The host of a CORS origin is accepted in Host with any port, so 9999 passes although 8443 is
// configured. An Origin that is not configured must match the request's own Host including the
// port: 3000 against 4000 is refused.
TEST(AccessGuard, HostAndOrigin) {
    run(loopback(),
        {
            {"upper localhost", "GET", "/api/health", {{"Host", "LOCALHOST:3000"}}, 0},
            {"v4 loopback", "GET", "/api/health", {{"Host", "127.0.0.1:3000"}}, 0},
            {"v6 loopback", "GET", "/api/health", {{"Host", "[::1]:3000"}}, 0},
            {"foreign", "GET", "/api/health", {{"Host", "evil.example"}}, 403},
            {"cors host any port", "GET", "/api/health", {{"Host", "ui.example.com:9999"}}, 0},
            {"origin case and slash", "GET", "/api/health", {{"Origin", "HTTPS://UI.example.com:8443/"}}, 0},
            {"same origin", "GET", "/api/health", {{"Host", "127.0.0.1:3000"}, {"Origin", "http://127.0.0.1:3000"}}, 0},
            {"same origin, trailing slash",
             "GET",
             "/api/health",
             {{"Host", "127.0.0.1:3000"}, {"Origin", "http://127.0.0.1:3000/"}},
             0},
            {"other port",
             "GET",
             "/api/health",
             {{"Host", "127.0.0.1:4000"}, {"Origin", "http://127.0.0.1:3000"}},
             403},
        });
    auto request = make_request("GET", "/api/health");
    // Clearing the headers leaves no Host at all, which on a loopback bind is refused just like a
    // foreign one.
    request.headers.clear();
    auto target = read_raw_target(request.target);
    EXPECT_EQ(access_check(loopback(), request, *target).refusal->body, R"({"error":"forbidden host"})");

    // The same foreign Host that got 403 above passes once the bind address is not loopback.
    ApiSecurity open = loopback();
    open.bind_addr = "0.0.0.0";
    run(open, {{"any host when not loopback", "GET", "/api/health", {{"Host", "evil.example"}}, 0}});
}

// A token in the query counts on the WebSocket path alone, under the exact key "token"; the same
// query on /api/status gives 401. A path without a rule still passes here because the configured
// token acts as an admin.
TEST(AccessGuard, Credentials) {
    run(loopback(), {
                        {"lower-case scheme, blanks", "GET", "/api/status", {{"Authorization", "bearer   abc+d  "}}, 0},
                        {"basic ignored", "GET", "/api/status", {{"Authorization", "Basic YTpi"}}, 401},
                        {"scheme only", "GET", "/api/status", {{"Authorization", "Bearer    "}}, 401},
                        {"wrong token beats cookie",
                         "GET",
                         "/api/status",
                         {{"Authorization", "Bearer nope"}, {"Cookie", "kelm_session=x"}},
                         401},
                        {"ws query token", "GET", "/api/ws/flow?x=1&token=abc%2Bd", {}, 0},
                        {"ws key case counts", "GET", "/api/ws/flow?Token=abc%2Bd", {}, 401},
                        {"query token elsewhere", "GET", "/api/status?token=abc%2Bd", {}, 401},
                        {"no rule needs admin", "GET", "/api/unknown", {kBearer}, 0},
                        {"mcp is guarded", "POST", "/mcp", {}, 401},
                        {"metrics is guarded", "GET", "/metrics", {}, 401},
                    });
    auto request = make_request("GET", "/api/status", {kBearer});
    auto target = read_raw_target(request.target);
    const GuardOutcome out = access_check(loopback(), request, *target);
    ASSERT_TRUE(out.identity);
    EXPECT_EQ(out.identity->name, "api-token");
    EXPECT_EQ(out.identity->role, iam::Role::Admin);
    EXPECT_EQ(out.identity->kind, iam::Identity::Kind::Legacy);
    // The count of ended credentials as read before the caller was found,
    // which a socket started from this identity compares later counts with.
    iam::credential_ended();
    const std::uint64_t before = iam::credential_generation();
    // Looked up after the count was read, with no credential ended in between, so the identity
    // must carry exactly that value.
    const GuardOutcome again = access_check(loopback(), request, *target);
    ASSERT_TRUE(again.identity);
    EXPECT_EQ(again.identity->credential_generation, before);

    ApiSecurity no_token = loopback();
    // A new IAM state has no token configured. A blank bearer value must not be taken as equal to
    // that empty setting.
    no_token.iam = std::make_shared<iam::IamState>();
    run(no_token,
        {{"empty configured token never matches", "GET", "/api/status", {{"Authorization", "Bearer "}}, 401}});
}

// A suffix is cut off as a port only if it is numeric, so "host:abc" stays whole, and a bare "::1"
// is not split at its colons. The whole 127 block counts as loopback, while the wildcard addresses
// do not.
TEST(AccessGuard, HostHelpers) {
    EXPECT_EQ(authority_host("example.com:80/x"), "example.com");
    EXPECT_EQ(authority_host("[::1]:3000"), "::1");
    EXPECT_EQ(authority_host("::1"), "::1");
    EXPECT_EQ(authority_host("host:abc"), "host:abc");
    EXPECT_TRUE(is_loopback_bind("127.8.0.1"));
    EXPECT_TRUE(is_loopback_bind("[::1]"));
    EXPECT_TRUE(is_loopback_bind("LocalHost"));
    EXPECT_FALSE(is_loopback_bind("0.0.0.0"));
    EXPECT_FALSE(is_loopback_bind("::"));
}

}  // namespace
}  // namespace kelm::api
