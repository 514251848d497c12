/*
 * Drives the users handlers directly against a fixture store, without routing or HTTP. One user is
 * created and then carried through refused bodies, a role override, its removal together with
 * disabling, an unknown id and the final listing. The steps share that store, so each later
 * expectation depends on the updates before it and their order matters.
 */
#include "api/routes/users.hpp"

#include <gtest/gtest.h>

#include "iam/store/store_test_support.hpp"

namespace kelm::api::routes {
namespace {

using iam::Role;

using UsersApiTest = iam::testing::StoresFixture;

TEST_F(UsersApiTest, UpdateUserChecksInOrder) {
    // The Editor role given here is what the user must fall back to once the override is cleared.
    auto user = store().upsert_login_user("sub", std::nullopt, "Ana", Role::Editor);
    ASSERT_TRUE(user);
    struct Case {
        std::string body;
        int status;
        std::string message;
    };
    // The fourth body has both members wrong and expects the role message, which pins the order of
    // the checks.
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
        EXPECT_TRUE(audit.empty()) << c.body;
    }

    nlohmann::json audit = nlohmann::json::object();
    // Padding and capitals are accepted, and both the reply and the audit carry the plain form: "
    // Admin " becomes "admin".
    auto set = UsersApi::update(store(), user->id, nlohmann::json::parse(R"({"role_override": " Admin "})"), audit);
    ASSERT_EQ(set.status, 200);
    EXPECT_EQ(set.body["role"], "admin");
    EXPECT_EQ(set.body["role_override"], "admin");
    EXPECT_EQ(audit, (nlohmann::json{{"role_override", "admin"}}));

    audit = nlohmann::json::object();
    auto cleared = UsersApi::update(store(), user->id,
                                    nlohmann::json::parse(R"({"role_override": null, "disabled": true})"), audit);
    ASSERT_EQ(cleared.status, 200);
    EXPECT_EQ(cleared.body["role"], "editor");
    EXPECT_EQ(cleared.body["disabled"], true);
    EXPECT_EQ(audit, (nlohmann::json{{"role_override", nullptr}, {"disabled", true}}));

    audit = nlohmann::json::object();
    auto unknown = UsersApi::update(store(), "nope", nlohmann::json::parse(R"({"disabled": false})"), audit);
    EXPECT_EQ(unknown.status, 404);
    EXPECT_EQ(unknown.body, (nlohmann::json{{"error", "unknown user"}}));
    // The audit names the requested change although no user was found.
    EXPECT_EQ(audit, (nlohmann::json{{"disabled", false}}));

    auto listed = UsersApi::list(store());
    ASSERT_EQ(listed.status, 200);
    // Still one user: the update of the unknown id created none, and the disabled flag comes from
    // the clearing step.
    ASSERT_EQ(listed.body["users"].size(), 1u);
    EXPECT_EQ(listed.body["users"][0]["disabled"], true);
}

}  // namespace
}  // namespace kelm::api::routes
