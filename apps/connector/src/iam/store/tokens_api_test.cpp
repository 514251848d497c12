/*
 * Runs the users and tokens handlers against real stores in a fresh directory and checks status,
 * JSON body and audit detail together. The token tests cover creating, refusing, a broken store
 * and revoking; the last test walks one user through refused, set, cleared and unknown updates.
 * Later steps build on the rows earlier ones left, so the order within a test matters.
 */
#include "iam/store/tokens_api.hpp"

#include <gtest/gtest.h>

#include "core/hash.hpp"
#include "iam/store/store_test_support.hpp"

namespace kelm::iam {
namespace {

using testing::StoresFixture;

class TokensApiTest : public StoresFixture {
protected:
    // Starts each call with an empty audit_, so a test sees only what the latest create wrote. The
    // creator is "ana" and the clock stands at 1,000 ms, which makes expiry times exact.
    api::ApiResult create(std::string name, std::string role, std::optional<std::uint32_t> days = std::nullopt) {
        audit_ = nlohmann::json::object();
        return TokensApi::create(store(), CreateTokenBody{std::move(name), std::move(role), days}, "ana", 1'000,
                                 audit_);
    }
    nlohmann::json audit_ = nlohmann::json::object();
};

TEST_F(TokensApiTest, CreateAnswersThePlainTokenOnceAndAuditsTheRequest) {
    // The spaces and the capital show what gets normalized, and 3650 is the largest number of days
    // accepted.
    auto reply = create(" deploy bot ", " Editor ", 3650);
    ASSERT_EQ(reply.status, 201) << reply.body.dump();
    const std::string plain = reply.body["token"];
    EXPECT_EQ(plain.size(), 47u);
    EXPECT_EQ(reply.body["info"]["prefix"], plain.substr(0, 10));
    EXPECT_EQ(reply.body["info"]["name"], "deploy bot");
    EXPECT_EQ(reply.body["info"]["created_by"], "ana");
    // 1,000 + 3650 * 86,400,000 = 315,360,001,000.
    EXPECT_EQ(reply.body["info"]["expires_at"], 1'000 + 3650LL * 86'400'000);
    // The audit keeps the name with its spaces, though the stored name is trimmed; the role is
    // already in its parsed form.
    EXPECT_EQ(audit_, (nlohmann::json{
                          {"name", " deploy bot "}, {"role", "editor"}, {"expires_at", 1'000 + 3650LL * 86'400'000}}));

    auto listed = TokensApi::list(store());
    ASSERT_EQ(listed.status, 200);
    ASSERT_EQ(listed.body["tokens"].size(), 1u);
    // Searches the whole dumped entry, so the plain token or its hash would be found under any
    // key.
    EXPECT_EQ(listed.body["tokens"][0].dump().find(plain), std::string::npos);
    EXPECT_EQ(listed.body["tokens"][0].dump().find(core::sha256_hex(plain)), std::string::npos);
}

TEST_F(TokensApiTest, CreateRefusals) {
    // Must exist and be active for the duplicate name case below.
    ASSERT_EQ(create("taken", "viewer").status, 201);
    struct Case {
        std::string name;
        std::string role;
        std::optional<std::uint32_t> days;
        int status;
        std::string message;
    };
    // Values sit just outside the limits: 0 and 3651 days, a name of 65 characters. " taken "
    // shows that the name is trimmed before it is compared with active ones.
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

TEST_F(TokensApiTest, AStoreFailureIsA500) {
    // Breaks the store on its own connection, so the next calls fail inside SQLite and not in the
    // input checks.
    ASSERT_EQ(exec(store().db(), "DROP TABLE tokens"), "");
    auto reply = create("agent", "viewer");
    EXPECT_EQ(reply.status, 500);
    // The wording comes from the store, so only its presence as a string is checked.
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
    // A revoked token is still found by its id, so repeating the call succeeds; only an id that
    // was never given out is a 404.
    EXPECT_EQ(TokensApi::revoke(store(), id, audit).status, 200);
    auto unknown = TokensApi::revoke(store(), "nope", audit);
    EXPECT_EQ(unknown.status, 404);
    EXPECT_EQ(unknown.body, (nlohmann::json{{"error", "unknown token"}}));
    // The revoked token is still listed, and its name is free again.
    EXPECT_EQ(create("agent", "viewer").status, 201);
    // Two entries named "agent": the revoked one and its successor.
    EXPECT_EQ(TokensApi::list(store()).body["tokens"].size(), 2u);
}

TEST_F(TokensApiTest, UpdateUserChecksInOrder) {
    // Signs in as Editor, the role that must come back once the override is cleared.
    auto user = store().upsert_login_user("sub", std::nullopt, "Ana", Role::Editor);
    ASSERT_TRUE(user);
    struct Case {
        std::string body;
        int status;
        std::string message;
    };
    // The fourth body has both members wrong and gets the role_override message, which fixes the
    // order of the checks.
    const Case cases[] = {
        {"[]", 400, "send role_override and/or disabled"},
        {"{}", 400, "send role_override and/or disabled"},
        {R"({"role_override": "king"})", 400, "role_override must be viewer, operator, editor or admin"},
        {R"({"role_override": 3, "disabled": "yes"})", 400, "role_override must be a role name or null"},
        {R"({"disabled": "yes"})", 400, "disabled must be true or false"},
    };
    for (const auto& c : cases) {
        nlohmann::json audit = nlohmann::json::object();
        auto reply = UsersApi::update(store(), user->id, nlohmann::json::parse(c.body), audit);
        EXPECT_EQ(reply.status, c.status) << c.body;
        EXPECT_EQ(reply.body, (nlohmann::json{{"error", c.message}})) << c.body;
        // A refused body must leave no trace of a change in the audit detail.
        EXPECT_TRUE(audit.empty()) << c.body;
    }

    nlohmann::json audit = nlohmann::json::object();
    // Role names are accepted with spaces around them and in any case of this kind: " Admin " is
    // stored and audited as "admin".
    auto set = UsersApi::update(store(), user->id, nlohmann::json::parse(R"({"role_override": " Admin "})"), audit);
    ASSERT_EQ(set.status, 200);
    EXPECT_EQ(set.body["role"], "admin");
    EXPECT_EQ(set.body["role_override"], "admin");
    EXPECT_EQ(audit, (nlohmann::json{{"role_override", "admin"}}));

    // update adds keys without clearing old ones, so each step needs a new object.
    audit = nlohmann::json::object();
    auto cleared = UsersApi::update(store(), user->id,
                                    nlohmann::json::parse(R"({"role_override": null, "disabled": true})"), audit);
    ASSERT_EQ(cleared.status, 200);
    EXPECT_EQ(cleared.body["role"], "editor");
    EXPECT_EQ(cleared.body["disabled"], true);
    // A cleared override is audited as an explicit null, which differs from a missing key.
    EXPECT_EQ(audit, (nlohmann::json{{"role_override", nullptr}, {"disabled", true}}));

    audit = nlohmann::json::object();
    auto unknown = UsersApi::update(store(), "nope", nlohmann::json::parse(R"({"disabled": false})"), audit);
    EXPECT_EQ(unknown.status, 404);
    EXPECT_EQ(unknown.body, (nlohmann::json{{"error", "unknown user"}}));
    // The audit is filled before the store looks up the id, so even a 404 tells what was asked. It
    // also shows that false counts as a change.
    EXPECT_EQ(audit, (nlohmann::json{{"disabled", false}}));

    auto listed = UsersApi::list(store());
    ASSERT_EQ(listed.status, 200);
    // The update for the unknown id created no user, and the earlier disabling is still in place.
    ASSERT_EQ(listed.body["users"].size(), 1u);
    EXPECT_EQ(listed.body["users"][0]["disabled"], true);
}

}  // namespace
}  // namespace kelm::iam
