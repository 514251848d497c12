// The caller checks over real identity stores: named tokens and their
// last-use writes, session cookies and their CSRF header, and the one audit
// row of each refused or audited request.
#include <gtest/gtest.h>

#include "api/api_test_support.hpp"
#include "api/client_address.hpp"
#include "core/hash.hpp"

namespace kelm::api {
namespace {

using testing::header_of;

// Adds to the shared guard fixture a way to sign in a browser user and a way to read back a
// token's stored last-use time.
class AccessCaller : public testing::GuardFixture {
protected:
    // The subject is built from the role, so each role signs in under a subject of its own. The
    // returned session carries both the id for the cookie and the CSRF value that requests
    // changing state must send.
    iam::CreatedSession sign_in(iam::Role role) {
        auto user = store().upsert_login_user("sub-" + std::string(role.as_str()), "u@x", "Una", role);
        EXPECT_TRUE(user);
        auto session = store().create_session(user->id, 10'000'000'000'000, std::nullopt, std::nullopt, true);
        EXPECT_TRUE(session);
        return *session;
    }
    // An empty result has two meanings: the token has not been used yet, or no token has this
    // name.
    std::optional<std::int64_t> last_used(const std::string& name) {
        auto tokens = store().list_tokens();
        EXPECT_TRUE(tokens);
        for (const auto& t : *tokens)
            if (t.name == name) return t.last_used_at;
        return std::nullopt;
    }
};

// Sends one request per token state through the whole router, so the status shows what the
// credential lookup made of the token.
TEST_F(AccessCaller, NamedTokens) {
    router();
    // Returns the plain token text, which is what a request presents as its bearer value.
    auto mint = [&](const std::string& name, std::optional<std::int64_t> expires) {
        auto made = store().create_token(name, iam::Role::Admin, "test", expires);
        EXPECT_TRUE(made) << made.error().message;
        return made->plain;
    };
    // Revoking takes an id, while mint hands back only the plain text, so the id is looked up by
    // name in the token list.
    const std::string revoked = mint("revoked", std::nullopt);
    auto listed = store().list_tokens();
    ASSERT_TRUE(listed);
    for (const auto& t : *listed)
        if (t.name == "revoked") {
            ASSERT_TRUE(store().revoke_token(t.id));
        }
    struct Case {
        std::string what;
        std::string token;
        int status;
    };
    // Expiry is exclusive: with the clock at now_, an expiry of now_ + 1 is still admitted and one
    // of exactly now_ is refused. The upper-case row keeps everything after the four-character
    // prefix, so only the case of the prefix can cause its 401. The hash row shows that the
    // SHA-256 of a token does not work in its place.
    const Case cases[] = {
        {"live", mint("live", std::nullopt), 200},
        {"expires a moment later", mint("later", now_ + 1), 200},
        {"expires now", mint("now", now_), 401},
        {"expired", mint("past", now_ - 1), 401},
        {"revoked", revoked, 401},
        {"unknown named token", "klx_unknown", 401},
        {"prefix case counts", "KLX_" + tokens_.at("admin").substr(4), 401},
        {"hash is not the token", core::sha256_hex(tokens_.at("admin")), 401},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const auto r = send("GET", "/api/status", {bearer_of(c.token)});
        EXPECT_EQ(r.status, c.status) << r.body;
    }
}

// Moves the fixture's clock in milliseconds between uses. A use 10,000 ms after the stored time is
// admitted but not written; a use at exactly 60,000 ms is written, so the boundary belongs to the
// next write.
TEST_F(AccessCaller, LastUseWrittenOncePerMinute) {
    router();
    const auto use = [&] { EXPECT_EQ(send("GET", "/api/status", {bearer_of(tokens_.at("viewer"))}).status, 200); };
    const std::int64_t start = now_;
    use();
    EXPECT_EQ(last_used("viewer-bot"), start);
    now_ = start + 10'000;
    use();
    EXPECT_EQ(last_used("viewer-bot"), start);
    now_ = start + 60'000;
    use();
    EXPECT_EQ(last_used("viewer-bot"), start + 60'000);
}

// Covers where a credential is read from and which source wins. A bearer token, or a token in the
// socket query, settles the matter even when it is wrong: a good cookie beside it does not rescue
// the request. A source that holds no such token, such as Basic authorization or a query of x=1,
// leaves the decision to the cookie.
TEST_F(AccessCaller, CredentialSources) {
    router();
    const auto session = sign_in(iam::Role::Viewer);
    const std::string cookie = "kelm_session=" + session.id;
    struct Case {
        std::string what;
        std::string target;
        std::vector<http::Header> headers;
        int status;
    };
    // The cookie rows also fix the parsing rules: an empty kelm_session part is passed over for a
    // later one, several Cookie headers are all searched, and blanks around a pair are ignored.
    const Case cases[] = {
        {"cookie", "/api/status", {{"Cookie", cookie}}, 200},
        {"empty cookie part first", "/api/status", {{"Cookie", "kelm_session=; " + cookie}}, 200},
        {"second cookie header", "/api/status", {{"Cookie", "theme=dark"}, {"Cookie", " a=b ;" + cookie + " "}}, 200},
        {"cookie name case counts", "/api/status", {{"Cookie", "KELM_SESSION=" + session.id}}, 401},
        {"unknown session", "/api/status", {{"Cookie", "kelm_session=nope"}}, 401},
        {"wrong bearer beats a good cookie",
         "/api/status",
         {{"Authorization", "Bearer nope"}, {"Cookie", cookie}},
         401},
        {"basic falls through to the cookie",
         "/api/status",
         {{"Authorization", "Basic YTpi"}, {"Cookie", cookie}},
         200},
        {"named token in the socket query", "/api/ws/flow?token=" + tokens_.at("viewer"), {}, 200},
        {"query token beats the cookie", "/api/ws/flow?token=nope", {{"Cookie", cookie}}, 401},
        {"socket query without a token pair", "/api/ws/flow?x=1", {{"Cookie", cookie}}, 200},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(send("GET", c.target, c.headers).status, c.status);
    }
}

// The CSRF value is asked for only when the caller came by session cookie and the method can
// change state. The 403 rows stand before the admitted ones and share one audit store.
TEST_F(AccessCaller, CsrfForBrowserSessionsOnly) {
    router();
    const auto session = sign_in(iam::Role::Admin);
    const http::Header cookie{"Cookie", "kelm_session=" + session.id};
    struct Case {
        std::string what;
        std::string method;
        std::string path;
        std::vector<http::Header> headers;
        int status;
    };
    // The wrong values are one character too long and one character too short, so a comparison
    // that stopped at the shorter length would be noticed. The admitted POST spells the header
    // name in lower case, which shows that the name is matched without regard to case.
    const Case cases[] = {
        {"POST without the header", "POST", "/api/config/reload", {cookie}, 403},
        {"POST with a wrong value", "POST", "/api/config/reload", {cookie, {"X-Kelm-CSRF", session.csrf + "x"}}, 403},
        {"POST with a prefix of the value",
         "POST",
         "/api/config/reload",
         {cookie, {"X-Kelm-CSRF", session.csrf.substr(1)}},
         403},
        {"DELETE without the header", "DELETE", "/api/vars/x", {cookie}, 403},
        {"POST with the value", "POST", "/api/config/reload", {cookie, {"x-kelm-csrf", session.csrf}}, 200},
        {"GET needs no header", "GET", "/api/config", {cookie}, 200},
        {"HEAD needs no header", "HEAD", "/api/config", {cookie}, 200},
        {"bearer POST needs no header", "POST", "/api/config/reload", {bearer_of(tokens_.at("admin"))}, 200},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Remembers the newest row before the request, so the id comparison below proves that this
        // refusal wrote a row of its own instead of finding the one from the case before.
        const auto before = audit_rows(1);
        const auto r = send(c.method, c.path, c.headers);
        EXPECT_EQ(r.status, c.status);
        if (c.status != 403) continue;
        EXPECT_EQ(r.body, R"({"error":"missing or invalid X-Kelm-CSRF header"})");
        // The caller is already authenticated at this point, so the reply carries no challenge to
        // log in again.
        EXPECT_EQ(header_of(r, "www-authenticate"), "<none>");
        const auto rows = audit_rows(1);
        ASSERT_FALSE(rows.empty());
        ASSERT_TRUE(before.empty() || rows[0]["id"] != before[0]["id"]);
        EXPECT_EQ(rows[0]["action"], "auth.csrf");
        EXPECT_EQ(rows[0]["result"], "denied");
        EXPECT_EQ(rows[0]["status"], 403);
        // A session is audited under the display name given in sign_in and the kind "user", where
        // a named token appears under its token name and the kind "token".
        EXPECT_EQ(rows[0]["actor"], "Una");
        EXPECT_EQ(rows[0]["actor_kind"], "user");
    }
}

// The audit result follows the handler's final status: 201 gives "ok", 403 gives "denied", 404 and
// 500 give "error". An error recorded in the context outranks the status, so even a 200 is then
// stored as "error".
TEST_F(AccessCaller, AuditOfAdmittedRequests) {
    struct Case {
        std::string what;
        int status;
        std::optional<std::string> error;
        std::string result;
    };
    const Case cases[] = {
        {"created", 201, std::nullopt, "ok"},
        {"not found", 404, std::nullopt, "error"},
        {"refused by the handler", 403, std::nullopt, "denied"},
        {"server error", 500, std::nullopt, "error"},
        {"recorded error on success", 200, "lost the race", "error"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Each case installs a new handler. It reaches the audit context through the request's
        // extensions and must fill it before calling done, since the row is written once the reply
        // is known.
        router([&c](RouteCall& call, ReplyFn done) {
            auto ctx = *call.request.extensions.get<AuditCtxRef>();
            ctx->set("applied", 3);
            if (c.error) ctx->set_error(*c.error);
            done(text_response(c.status, "x"));
        });
        const auto r = send("POST", "/api/apps/my%20app/actions/do%2Fit",
                            {bearer_of(tokens_.at("editor")), {"X-Request-Id", "req-" + std::to_string(c.status)}});
        EXPECT_EQ(r.status, c.status);
        const auto rows = audit_rows();
        // The pointer difference is the index of the case, so the third case expects 3 rows: one
        // for each request so far, with the rows kept when the router is built again.
        ASSERT_EQ(rows.size(), static_cast<std::size_t>(&c - cases + 1));
        const auto& row = rows[0];
        EXPECT_EQ(row["action"], "app.action");
        EXPECT_EQ(row["result"], c.result);
        EXPECT_EQ(row["status"], c.status);
        // Each captured segment is decoded on its own and the results are joined with '/'. The
        // segments my%20app and do%2Fit therefore give "my app/do/it", in which the decoded slash
        // looks like the separator; the path column keeps the raw form.
        EXPECT_EQ(row["target"], "my app/do/it");
        EXPECT_EQ(row["actor"], "editor-bot");
        EXPECT_EQ(row["actor_kind"], "token");
        EXPECT_EQ(row["role"], "editor");
        EXPECT_EQ(row["method"], "POST");
        EXPECT_EQ(row["path"], "/api/apps/my%20app/actions/do%2Fit");
        EXPECT_EQ(row["request_id"], "req-" + std::to_string(c.status));
        EXPECT_EQ(row["ip"], "192.0.2.10");
        // The detail holds the handler's own values, with the recorded error merged in under
        // "error" only when there is one.
        nlohmann::json detail{{"applied", 3}};
        if (c.error) detail["error"] = *c.error;
        EXPECT_EQ(row["detail"], detail);
    }
}

// A known caller with too low a role is refused before the handler and leaves one row, which names
// the route's action instead of a general one.
TEST_F(AccessCaller, RoleRefusalIsAuditedWithTheRequiredRole) {
    router();
    const auto r = send("PUT", "/api/flow", {bearer_of(tokens_.at("viewer"))});
    EXPECT_EQ(r.status, 403);
    // The keys stand in alphabetical order because nlohmann::json sorts them. The raw string needs
    // its x delimiter, as the text itself contains a closing parenthesis followed by a quote.
    constexpr std::string_view kRefusal = R"x({"error":"this action requires the editor role (you are viewer)",)x"
                                          R"x("required_role":"editor","role":"viewer"})x";
    EXPECT_EQ(r.body, kRefusal);
    const auto rows = audit_rows();
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0]["action"], "flow.deploy");
    EXPECT_EQ(rows[0]["result"], "denied");
    EXPECT_EQ(rows[0]["detail"], nlohmann::json({{"required_role", "editor"}}));
    // Refusals before the caller is known leave no row.
    EXPECT_EQ(send("PUT", "/api/flow").status, 401);
    EXPECT_EQ(send("PUT", "/api/flow", {{"Host", "evil.example"}}).status, 403);
    EXPECT_EQ(audit_rows().size(), 1u);
}

// Forwarding headers count only when the direct peer lies in a trusted block; otherwise the peer's
// own address is the answer. An empty result means that a trusted peer sent a header which could
// not be read.
TEST(ClientAddress, PeerUnlessATrustedProxyForwards) {
    const auto trusted = core::IpBlockList::parse({"10.0.0.0/8", "::1"}, "t");
    ASSERT_TRUE(trusted);
    struct Case {
        std::string what;
        std::string peer;
        std::vector<http::Header> headers;
        std::optional<std::string> address;
    };
    // One byte over the longest item that is accepted, which is 64.
    const std::string long_item(65, '1');
    const Case cases[] = {
        {"untrusted peer keeps its address", "203.0.113.5", {{"X-Forwarded-For", "1.1.1.1"}}, "203.0.113.5"},
        {"untrusted peer, x-real-ip ignored", "203.0.113.5", {{"X-Real-IP", "1.1.1.1"}}, "203.0.113.5"},
        {"trusted peer without headers", "10.0.0.2", {}, "10.0.0.2"},
        {"trusted peer names the client", "10.0.0.2", {{"X-Forwarded-For", " 198.51.100.7 "}}, "198.51.100.7"},
        {"right-most untrusted entry",
         "10.0.0.2",
         {{"X-Forwarded-For", "6.6.6.6, 198.51.100.7, 10.1.1.1"}},
         "198.51.100.7"},
        {"header lines form one list",
         "10.0.0.2",
         {{"X-Forwarded-For", "6.6.6.6, 198.51.100.7"}, {"X-Forwarded-For", "10.9.9.9"}},
         "198.51.100.7"},
        {"only proxies: the first of them", "10.0.0.2", {{"X-Forwarded-For", "10.3.3.3, 10.1.1.1"}}, "10.3.3.3"},
        {"mapped peer address", "::1", {{"X-Forwarded-For", "198.51.100.7"}}, "198.51.100.7"},
        {"x-real-ip from a trusted peer", "10.0.0.2", {{"X-Real-IP", "198.51.100.8, 7.7.7.7"}}, "198.51.100.8"},
        {"item over 64 bytes", "10.0.0.2", {{"X-Forwarded-For", long_item}}, std::nullopt},
        {"empty right-most item", "10.0.0.2", {{"X-Forwarded-For", "198.51.100.7, "}}, std::nullopt},
        {"unreadable forwarded header does not fall back",
         "10.0.0.2",
         {{"X-Forwarded-For", "198.51.100.7\x01"}, {"X-Real-IP", "198.51.100.8"}},
         std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        http::Request request;
        request.peer_address = c.peer;
        request.headers = c.headers;
        EXPECT_EQ(client_address(request, *trusted), c.address);
        // Without trusted proxies nobody forwards.
        EXPECT_EQ(client_address(request, core::IpBlockList()), c.peer);
    }
}

}  // namespace
}  // namespace kelm::api
