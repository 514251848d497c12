// Session cookies to callers: expiry, disabled users, the effective role and
// the MFA rule, and the cases where a due refresh cannot run.
#include "iam/session/session_resolve.hpp"

#include <gtest/gtest.h>

#include "iam/session/session_test_support.hpp"

namespace kelm::iam {
namespace {

class ResolveSession : public testing::SessionFixture {};

TEST_F(ResolveSession, UnknownCookieDeletesNothing) {
    const auto u = user("sub", "a@x", "Ana", Role::Editor);
    const auto s = session(u);
    EXPECT_FALSE(resolve_session(*state_, "no-such-session"));
    EXPECT_FALSE(resolve_session(*state_, ""));
    EXPECT_TRUE(session_exists(s));
}

TEST_F(ResolveSession, EndsSessionsAtTheirEndAndOfDisabledUsers) {
    const auto u = user("sub", "a@x", "Ana", Role::Editor);
    const auto s = session(u);
    const auto at = [](std::int64_t t) { return MillisClock([t] { return t; }); };

    auto live = resolve_session(*state_, s.id, at(s.expires_at - 1));
    ASSERT_TRUE(live);
    EXPECT_EQ(live->session_expires_at, s.expires_at);
    EXPECT_EQ(live->csrf, s.csrf);
    EXPECT_EQ(live->kind, Identity::Kind::User);

    EXPECT_FALSE(resolve_session(*state_, s.id, at(s.expires_at)));
    EXPECT_FALSE(session_exists(s));

    const auto other = session(u);
    ASSERT_TRUE(store().update_user(u.id, std::nullopt, true));
    EXPECT_FALSE(resolve_session(*state_, other.id));
    EXPECT_FALSE(session_exists(other));
}

TEST_F(ResolveSession, NameRoleAndMfa) {
    struct Case {
        std::string what;
        std::optional<std::string> email;
        std::optional<std::string> name;
        std::optional<Role> idp_role;  // none: the stored provider role is cleared
        std::optional<Role> override_role;
        bool mfa;
        bool require_mfa;
        std::string want_name;
        Role want_role;
    };
    const Case cases[] = {
        {"named", "a@x", "Ana", Role::Operator, std::nullopt, false, false, "Ana", Role::Operator},
        {"email when no name", "a@x", std::nullopt, Role::Viewer, std::nullopt, false, false, "a@x", Role::Viewer},
        {"subject when neither", std::nullopt, std::nullopt, Role::Viewer, std::nullopt, false, false, "subject-3",
         Role::Viewer},
        {"override beats provider", "a@x", "Ana", Role::Admin, Role::Operator, false, false, "Ana", Role::Operator},
        {"neither role is viewer", "a@x", "Ana", std::nullopt, std::nullopt, false, false, "Ana", Role::Viewer},
        {"admin without mfa under the rule", "a@x", "Ana", Role::Admin, std::nullopt, false, true, "Ana", Role::Editor},
        {"admin with mfa under the rule", "a@x", "Ana", Role::Admin, std::nullopt, true, true, "Ana", Role::Admin},
        {"admin without mfa, rule off", "a@x", "Ana", Role::Admin, std::nullopt, false, false, "Ana", Role::Admin},
        {"override to admin, no mfa, rule on", "a@x", "Ana", Role::Viewer, Role::Admin, false, true, "Ana",
         Role::Editor},
        {"editor without mfa under the rule", "a@x", "Ana", Role::Editor, std::nullopt, false, true, "Ana",
         Role::Editor},
    };
    int n = 0;  // the n-th case's user has the subject "subject-<n>"
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        iam::OidcConfig oidc;
        oidc.require_mfa_for_admin = c.require_mfa;
        state_->auth.oidc = oidc;
        const auto u = user("subject-" + std::to_string(++n), c.email, c.name, c.idp_role.value_or(Role::Viewer));
        if (!c.idp_role) {
            EXPECT_EQ(exec(store().db(), "UPDATE users SET idp_role = NULL WHERE id = '" + u.id + "'"), "");
        }
        if (c.override_role) {
            ASSERT_TRUE(store().update_user(u.id, RoleOverrideChange{c.override_role}, std::nullopt));
        }
        const auto s = session(u, std::nullopt, std::nullopt, c.mfa);
        const auto id = resolve_session(*state_, s.id);
        ASSERT_TRUE(id);
        EXPECT_EQ(id->name, c.want_name);
        EXPECT_EQ(id->email, c.email);
        EXPECT_EQ(id->role, c.want_role);
        EXPECT_EQ(id->mfa, c.mfa);
    }
}

TEST_F(ResolveSession, DueRefreshWithoutSingleSignOnRefusesButKeepsTheSession) {
    const auto u = user("sub", "a@x", "Ana", Role::Editor);
    constexpr std::int64_t now = 1'000'000;
    const auto clock = MillisClock([] { return now; });
    // Due: a refresh token and token_exp not later than now.
    const auto due = session(u, now, "rt-1", false, 10'000'000'000'000);
    EXPECT_FALSE(resolve_session(*state_, due.id, clock));
    EXPECT_TRUE(session_exists(due));

    // Without token_exp a session is never refreshed and stays usable until
    // its end. One with token_exp signed in with a refresh token: without it
    // now (kept in memory only, lost with a restart) it cannot be checked
    // when due, and ends.
    const auto no_refresh = session(u, now - 5, std::nullopt, false, 10'000'000'000'000);
    EXPECT_FALSE(resolve_session(*state_, no_refresh.id, clock));
    EXPECT_FALSE(session_exists(no_refresh));
    const auto no_exp = session(u, std::nullopt, "rt-2", false, 10'000'000'000'000);
    EXPECT_TRUE(resolve_session(*state_, no_exp.id, clock));
    // token_exp still ahead: not due, no provider needed.
    const auto current = session(u, now + 1, "rt-3", false, 10'000'000'000'000);
    EXPECT_TRUE(resolve_session(*state_, current.id, clock));
}

}  // namespace
}  // namespace kelm::iam
