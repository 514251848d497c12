/*
 * Tests the token routes at two levels. The first group calls the static methods directly on a
 * test store with a fixed caller and clock, so replies, expiry times and audit details can be
 * compared exactly. The second group sends requests through the router, which adds body reading
 * and caller identity, and follows chains of tokens that create further tokens.
 */
#include "api/routes/tokens.hpp"

#include <gtest/gtest.h>

#include "api/credentials.hpp"
#include "api/routes/routes_test_support.hpp"
#include "core/hash.hpp"
#include "iam/store/store_test_support.hpp"

namespace kelm::api::routes {
namespace {

using iam::testing::StoresFixture;
using testing::IdentityRoutesTest;

class TokensApiTest : public StoresFixture {
protected:
    // Empties audit_ before each call, so it holds only what the latest create wrote. The caller
    // is fixed as user "ana" with account "u-ana", and the clock stands at 1'000 ms.
    ApiReply create(std::string name, std::string role, std::optional<std::uint32_t> days = std::nullopt) {
        audit_ = nlohmann::json::object();
        return TokensApi::create(store(), CreateTokenBody{std::move(name), std::move(role), days}, "ana", "ana",
                                 "u-ana", 1'000, audit_);
    }
    nlohmann::json audit_ = nlohmann::json::object();
};

TEST_F(TokensApiTest, CreateAnswersThePlainTokenOnceAndAuditsTheRequest) {
    // The spaces and the capital letter show that the name is trimmed and the role normalised;
    // 3650 is the largest number of days accepted.
    auto reply = create(" deploy bot ", " Editor ", 3650);
    ASSERT_EQ(reply.status, 201) << reply.body.dump();
    const std::string plain = reply.body["token"];
    EXPECT_EQ(plain.size(), 47u);
    EXPECT_EQ(reply.body["info"]["prefix"], plain.substr(0, 10));
    EXPECT_EQ(reply.body["info"]["name"], "deploy bot");
    EXPECT_EQ(reply.body["info"]["created_by"], "ana");
    // Comes to 315'360'001'000. The LL suffix keeps the product out of 32-bit int, where it would
    // overflow.
    EXPECT_EQ(reply.body["info"]["expires_at"], 1'000 + 3650LL * 86'400'000);
    // The audit keeps the name with its spaces, as requested, although the stored name is trimmed.
    EXPECT_EQ(audit_, (nlohmann::json{
                          {"name", " deploy bot "}, {"role", "editor"}, {"expires_at", 1'000 + 3650LL * 86'400'000}}));

    auto listed = TokensApi::list(store());
    ASSERT_EQ(listed.status, 200);
    ASSERT_EQ(listed.body["tokens"].size(), 1u);
    // Searching the dumped entry finds a leak under any key, of the plain token here and of its
    // SHA-256 hash on the next line.
    EXPECT_EQ(listed.body["tokens"][0].dump().find(plain), std::string::npos);
    EXPECT_EQ(listed.body["tokens"][0].dump().find(core::sha256_hex(plain)), std::string::npos);
}

TEST_F(TokensApiTest, CreateRefusals) {
    // Takes the name that the last case below collides with once its spaces are trimmed.
    ASSERT_EQ(create("taken", "viewer").status, 201);
    struct Case {
        std::string name;
        std::string role;
        std::optional<std::uint32_t> days;
        int status;
        std::string message;
    };
    // The values sit just outside the limits: 0 and 3651 days around 1 to 3650, 65 characters
    // against 64, and three spaces that trim to an empty name.
    const Case cases[] = {
        {"x", "king", 0, 400, "role must be viewer, operator, editor or admin"},  // role before days
        {"x", "viewer", 0, 400, "expires_in_days must be between 1 and 3650"},
        {"x", "viewer", 3651, 400, "expires_in_days must be between 1 and 3650"},
        {"   ", "viewer", std::nullopt, 400, "token name must be 1-64 characters without control characters"},
        {std::string(65, 'n'), "viewer", std::nullopt, 400,
         "token name must be 1-64 characters without control characters"},
        {" taken ", "viewer", std::nullopt, 400, "an active token named 'taken' already exists"},
    };
    for (const auto& c : cases) {
        auto reply = create(c.name, c.role, c.days);
        EXPECT_EQ(reply.status, c.status) << c.name;
        EXPECT_EQ(reply.body, (nlohmann::json{{"error", c.message}})) << c.name;
    }
}

TEST_F(TokensApiTest, AStoreFailureRefusesTheTokenAndFailsTheList) {
    // Without its table the store fails on every token query. Create reports that as 400, list as
    // 500.
    ASSERT_EQ(exec(store().db(), "DROP TABLE tokens"), "");
    auto reply = create("agent", "viewer");
    EXPECT_EQ(reply.status, 400);
    EXPECT_TRUE(reply.body["error"].is_string());
    EXPECT_EQ(TokensApi::list(store()).status, 500);
}

TEST_F(TokensApiTest, RevokeTwiceAnswersOkAndUnknownIs404) {
    auto made = create("agent", "viewer");
    ASSERT_EQ(made.status, 201);
    const std::string id = made.body["info"]["id"];
    nlohmann::json audit = nlohmann::json::object();
    auto first = TokensApi::revoke(store(), id, audit);
    EXPECT_EQ(first.status, 200);
    EXPECT_EQ(first.body, (nlohmann::json{{"ok", true}}));
    EXPECT_EQ(audit["name"], "agent");
    // Revoking again still finds the token, so a repeated request gets the same 200 instead of a
    // 404.
    EXPECT_EQ(TokensApi::revoke(store(), id, audit).status, 200);
    auto unknown = TokensApi::revoke(store(), "nope", audit);
    EXPECT_EQ(unknown.status, 404);
    EXPECT_EQ(unknown.body, (nlohmann::json{{"error", "unknown token"}}));
    // The revoked token is still listed, and its name is free again.
    EXPECT_EQ(create("agent", "viewer").status, 201);
    EXPECT_EQ(TokensApi::list(store()).body["tokens"].size(), 2u);
}

TEST_F(IdentityRoutesTest, TokenLifecycleThroughTheRouter) {
    auto created = call("POST", "/api/auth/tokens", R"({"name": "bot", "role": "operator"})");
    ASSERT_EQ(created.status, 201) << created.body;
    const auto body = nlohmann::json::parse(created.body);
    // The handler uses this same name as creator when a request carries no identity.
    EXPECT_EQ(body["info"]["created_by"], "api-token");

    auto missing_role = call("POST", "/api/auth/tokens", R"({"name": "bot2"})");
    // The status is 422 and not 400 because reading the body fails before TokensApi::create runs:
    // role is a required field, and -1 below does not fit the unsigned day count.
    EXPECT_EQ(missing_role.status, 422);
    auto negative = call("POST", "/api/auth/tokens", R"({"name": "bot2", "role": "viewer", "expires_in_days": -1})");
    EXPECT_EQ(negative.status, 422);

    auto listed = call("GET", "/api/auth/tokens");
    ASSERT_EQ(listed.status, 200);
    // Only "bot" is there, so neither refused body created a token.
    EXPECT_EQ(nlohmann::json::parse(listed.body)["tokens"].size(), 1u);

    const std::string id = body["info"]["id"];
    EXPECT_EQ(call("DELETE", "/api/auth/tokens/" + id).status, 200);
    EXPECT_EQ(call("DELETE", "/api/auth/tokens/nope").status, 404);
    EXPECT_EQ(call("PUT", "/api/auth/users/nope", R"({"disabled": true})").status, 404);
    EXPECT_EQ(call("GET", "/api/auth/users").status, 200);
}

// A signed-in user's token stands for that user, and so does every token
// made by its tokens in turn: a rule that needs two people never takes one
// person's second token for someone else. A token the configured token
// began stands for the caller that made it.
TEST_F(IdentityRoutesTest, ATokenStandsForTheUserWhoseTokensMadeIt) {
    auto user = store().upsert_login_user("sub-ann", "ann@example.com", "Ann", iam::Role::Admin);
    ASSERT_TRUE(user);
    auto session = store().create_session(user->id, 10'000'000'000'000, std::nullopt, std::nullopt, true);
    ASSERT_TRUE(session);
    // A separate security object over the same stores as the router, so that resolve_token can
    // look up the tokens the router has created.
    auto security = std::make_shared<ApiSecurity>();
    security->iam->api_token = testing::kToken;
    security->iam->stores = stores_;

    // Creates an admin token with the given credentials and returns its plain text. A failed
    // request yields an empty string, which the caller asserts against to end the chain there.
    auto make = [&](std::vector<http::Header> as, const std::string& name) {
        as.push_back({"Content-Type", "application/json"});
        auto request = testing::make_request("POST", "/api/auth/tokens", std::move(as),
                                             nlohmann::json{{"name", name}, {"role", "admin"}}.dump());
        const auto reply = testing::exchange(*router_, request).response;
        EXPECT_EQ(reply.status, 201) << reply.body;
        return reply.status == 201 ? nlohmann::json::parse(reply.body)["token"].get<std::string>() : std::string();
    };
    struct Case {
        std::string what;
        std::vector<http::Header> first_maker;
        // The person expected behind the first, second and third token. Ann stays behind all of
        // hers. In the other chain there is no user to hand on, so each token stands for its
        // direct maker: the third for "configured 2".
        std::vector<std::string> person_at_depth;
        // The account behind every token of the chain.
        std::optional<std::string> account;
    };
    const std::vector<Case> cases = {
        {"a signed-in user",
         {{"Cookie", "kelm_session=" + session->id}, {"X-Kelm-CSRF", session->csrf}},
         {"Ann", "Ann", "Ann"},
         user->id},
        {"the configured token", {testing::bearer()}, {"api-token", "configured 1", "configured 2"}, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<http::Header> maker = c.first_maker;
        // The makers of the chain, nearest first, as a two-person rule
        // reads them.
        std::vector<std::string> makers = {c.person_at_depth[0]};
        // Each round creates a token with the previous round's credentials, resolves it and checks
        // who stands behind it.
        for (std::size_t depth = 0; depth < c.person_at_depth.size(); ++depth) {
            const std::string name =
                (c.what == "the configured token" ? "configured " : "ann ") + std::to_string(depth + 1);
            const std::string plain = make(maker, name);
            ASSERT_FALSE(plain.empty());
            const auto caller = resolve_token(*security, plain);
            ASSERT_TRUE(caller);
            EXPECT_EQ(iam::person_behind(*caller), c.person_at_depth[depth]) << name;
            EXPECT_EQ(iam::account_behind(*caller), c.account) << name;
            // Compared before this token's own name is inserted, because a token's makers do not
            // include itself. For "configured 2" the list is "configured 1", then "api-token".
            EXPECT_EQ(caller->token_makers, makers) << name;
            makers.insert(makers.begin(), name);
            // From here on the new token is the only credential; the session cookie and CSRF
            // header serve just for the first token.
            maker = {{"Authorization", "Bearer " + plain}};
        }
    }
}

}  // namespace
}  // namespace kelm::api::routes
