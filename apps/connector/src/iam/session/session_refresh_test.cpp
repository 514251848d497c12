// The refresh of a browser session whose provider access token has run out,
// against a loopback provider whose token endpoint each case scripts.
#include <future>
#include <thread>

#include <gtest/gtest.h>
#include <spdlog/sinks/ringbuffer_sink.h>
#include <spdlog/spdlog.h>

#include "core/instant.hpp"
#include "core/module_logger.hpp"
#include "iam/oidc/oidc_test_support.hpp"
#include "iam/session/session_resolve.hpp"
#include "iam/session/session_test_support.hpp"

namespace kelm::iam {
namespace {

using testing::FakeProvider;

// Each test scripts the token endpoint, creates a session and resolves it with a frozen clock,
// then looks at the identity, the stored row, the number of provider calls and the log.
class SessionRefresh : public testing::SessionFixture {
protected:
    void SetUp() override {
        SessionFixture::SetUp();
        provider_ = std::make_unique<FakeProvider>();
        // Publishes the public side of signer_, so tokens signed by it pass the client's signature
        // check.
        provider_->serve_standard({&signer_});
        iam::OidcConfig oidc;
        oidc.issuer = provider_->base();
        oidc.client_id = "kelm";
        oidc.client_secret = "shh";
        // A role name not listed here, such as "visitors" below, grants nothing. With
        // require_mfa_for_admin set, an admin without a second factor is lowered to editor.
        oidc.role_map = {{"kelm-admins", "admin"}, {"kelm-ops", "operator"}};
        oidc.require_mfa_for_admin = true;
        state_->auth.oidc = oidc;
        auto client = OidcClient::create(oidc);
        ASSERT_TRUE(client) << client.error().message;
        state_->oidc = *client;
        // The sink hangs on the logger the refresh code writes to, so logged() can read its
        // messages. It keeps the last 64 lines.
        log_ = std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(64);
        core::module_logger("kelm_loom::iam")->sinks().push_back(log_);
        // The clock returns this one value until a test changes it, so expiry times can be
        // compared exactly.
        now_ = core::Instant::now().unix_millis();
        clock_ = [this] { return now_; };
    }
    void TearDown() override {
        auto& sinks = core::module_logger("kelm_loom::iam")->sinks();
        // Taken off again so that this test's sink does not stay on the named logger.
        sinks.erase(std::remove(sinks.begin(), sinks.end(), log_), sinks.end());
        provider_.reset();
        SessionFixture::TearDown();
    }

    // Claims of a valid token for the user of due_session(). Keys in extra replace the defaults,
    // so {"aud", "other"} spoils just the audience. Token times are in seconds, hence the division
    // of now_.
    nlohmann::json claims(const nlohmann::json& extra) const {
        nlohmann::json c{{"iss", provider_->base()},
                         {"aud", "kelm"},
                         {"sub", "sub-1"},
                         {"exp", now_ / 1000 + 3600},
                         {"iat", now_ / 1000}};
        c.update(extra);
        return c;
    }
    void token_reply(const nlohmann::json& body, int status = 200) { provider_->set_json("/token", body, status); }
    // A due session: a refresh token and an access token that ends now.
    CreatedSession due_session(Role role = Role::Operator, bool mfa = false) {
        const auto u = user("sub-1", "a@x", "Ana", role);
        // An access token that ends exactly now already counts as due, since the check is
        // token_exp <= now.
        return session(u, now_, "rt-1", mfa);
    }
    bool logged(const std::string& text) {
        for (const auto& line : log_->last_formatted())
            if (line.find(text) != std::string::npos) return true;
        return false;
    }

    testing::RsaSigner signer_{"k1"};
    std::unique_ptr<FakeProvider> provider_;
    std::shared_ptr<spdlog::sinks::ringbuffer_sink_mt> log_;
    std::int64_t now_ = 0;
    MillisClock clock_;
};

// The provider's expires_in is in seconds and is held between 30 seconds and one day: 10 becomes
// 30'000 ms, and 100000, which would be 100'000'000 ms, becomes 86'400'000. A missing or
// fractional value counts as one hour.
TEST_F(SessionRefresh, LifetimeOfTheNewAccessToken) {
    struct Case {
        std::string what;
        nlohmann::json reply;
        std::int64_t lifetime_ms;
    };
    const Case cases[] = {
        {"ten seconds is raised to thirty", {{"access_token", "a"}, {"expires_in", 10}}, 30'000},
        {"a long lifetime is cut to a day", {{"access_token", "a"}, {"expires_in", 100000}}, 86'400'000},
        {"a fraction is not an integer", {{"access_token", "a"}, {"expires_in", 3600.5}}, 3'600'000},
        {"missing", {{"access_token", "a"}}, 3'600'000},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        token_reply(c.reply);
        const auto s = due_session();
        ASSERT_TRUE(resolve_session(*state_, s.id, clock_));
        EXPECT_EQ(session_row(s)->token_exp, now_ + c.lifetime_ms);
    }
}

// Without an id_token there are no new claims, so the stored role and second-factor mark have to
// survive the refresh.
TEST_F(SessionRefresh, ReplyWithoutIdTokenKeepsRoleAndMfa) {
    token_reply({{"access_token", "a"}, {"expires_in", 600}, {"refresh_token", "rt-2"}});
    const auto s = due_session(Role::Operator, true);
    const auto id = resolve_session(*state_, s.id, clock_);
    ASSERT_TRUE(id);
    EXPECT_EQ(id->role, Role::Operator);
    EXPECT_TRUE(id->mfa);
    ASSERT_EQ(provider_->hits("/token"), 1);
    const std::string form = provider_->last("/token").body;
    // Position 0 means the form begins with these two fields in this order, carrying the token the
    // session was created with.
    EXPECT_EQ(form.find("grant_type=refresh_token&refresh_token=rt-1"), 0u) << form;
    const auto row = session_row(s);
    EXPECT_EQ(row->token_exp, now_ + 600'000);
    // The provider sent a new refresh token, and the next refresh has to use that one.
    EXPECT_EQ(row->refresh_token, "rt-2");
    EXPECT_EQ(row->expires_at, s.expires_at);  // the session's end never moves
    // Now current: no second provider call.
    EXPECT_TRUE(resolve_session(*state_, s.id, clock_));
    // The new token ends 600 seconds ahead of the frozen clock, so the second resolve finds
    // nothing due.
    EXPECT_EQ(provider_->hits("/token"), 1);
}

// The sessions start as viewer, so each expected role can come just from the new token.
TEST_F(SessionRefresh, IdTokenDecidesRoleAndMfa) {
    struct Case {
        std::string what;
        nlohmann::json extra;
        bool stored_mfa;
        Role role;
        bool mfa;
    };
    // The first two cases store the opposite second-factor mark from the one expected, which shows
    // that the token's amr claim replaces it. In the second the claim is absent, so mfa turns
    // false and the granted admin role is lowered to editor.
    const Case cases[] = {
        {"admin with mfa", {{"roles", {"kelm-admins"}}, {"amr", {"pwd", "mfa"}}}, false, Role::Admin, true},
        {"admin who lost mfa acts as editor", {{"roles", {"kelm-admins"}}}, true, Role::Editor, false},
        {"operator", {{"roles", {"kelm-ops"}}, {"amr", {"pwd"}}}, false, Role::Operator, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        token_reply({{"access_token", "a"}, {"id_token", signer_.sign(claims(c.extra))}});
        const auto s = due_session(Role::Viewer, c.stored_mfa);
        const auto id = resolve_session(*state_, s.id, clock_);
        ASSERT_TRUE(id);
        EXPECT_EQ(id->role, c.role);
        EXPECT_EQ(id->mfa, c.mfa);
    }
}

// Whatever makes the refresh fail, the outcome is the same: no identity, the session row deleted
// and one log line with the shared prefix.
TEST_F(SessionRefresh, FailedRefreshEndsTheSession) {
    const std::string prefix = "OIDC refresh failed, ending the session: ";
    struct Case {
        std::string what;
        nlohmann::json body;
        int status;
        std::string logged;
    };
    // Each case stops at a different check: the role mapping, the provider's error reply, the
    // audience, the token itself and the subject. The last one carries an admin role on purpose,
    // since the subject is compared before roles are read.
    const Case cases[] = {
        {"no role granted any more",
         {{"access_token", "a"}, {"id_token", signer_.sign(claims({{"roles", {"visitors"}}}))}},
         200,
         prefix + "the provider no longer grants a role"},
        {"refused grant", {{"error", "invalid_grant"}}, 400, "invalid_grant"},
        {"token for another client",
         {{"access_token", "a"}, {"id_token", signer_.sign(claims({{"aud", "other"}, {"roles", {"kelm-ops"}}}))}},
         200,
         prefix},
        {"token signed by nobody we know", {{"access_token", "a"}, {"id_token", "x.y.z"}}, 200, prefix},
        {"token for another subject",
         {{"access_token", "a"}, {"id_token", signer_.sign(claims({{"sub", "sub-2"}, {"roles", {"kelm-admins"}}}))}},
         200,
         prefix + "the provider's id_token names another subject"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        token_reply(c.body, c.status);
        const auto s = due_session();
        EXPECT_FALSE(resolve_session(*state_, s.id, clock_));
        EXPECT_FALSE(session_exists(s));
        EXPECT_TRUE(logged(c.logged));
        // Checked apart from the case's own text, because the refused grant names just the
        // provider's error.
        EXPECT_TRUE(logged(prefix));
        // A fresh log for the next case.
        auto& sinks = core::module_logger("kelm_loom::iam")->sinks();
        // logged() searches the whole buffer, so lines left from an earlier case would satisfy the
        // prefix check of the next one.
        sinks.erase(std::remove(sinks.begin(), sinks.end(), log_), sinks.end());
        log_ = std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(64);
        sinks.push_back(log_);
    }
}

// Without a master key a refresh token lives in memory only: after a
// restart, a session whose provider tokens have expired cannot be checked
// with the provider and ends, instead of running unchecked to its end.
TEST_F(SessionRefresh, ASessionThatLostItsRefreshTokenEndsWhenItIsDue) {
    // The reply is a refusal, but the zero hits checked at the end show that the sessions end
    // without the provider being asked.
    token_reply({{"error", "invalid_grant"}}, 400);
    const struct {
        std::int64_t token_exp_from_now;
        bool kept;
    } cases[] = {{-1, false}, {0, false}, {60'000, true}};
    // A token that ended 1 ms ago or ends right now finishes the session. With 60 seconds left
    // nothing is due yet, so the session is kept even though its refresh token is gone.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.token_exp_from_now);
        const auto u = user("sub-1", "a@x", "Ana", Role::Operator);
        const auto s = session(u, now_ + c.token_exp_from_now, "rt-1");
        open(nullptr);  // a restart, still without a key
        // The state still holds the stores from before the restart until they are replaced here.
        state_->stores = stores_;
        EXPECT_EQ(resolve_session(*state_, s.id, clock_).has_value(), c.kept);
        EXPECT_EQ(session_exists(s), c.kept);
    }
    EXPECT_EQ(provider_->hits("/token"), 0);
}

// A deferred check never waits for the provider: a due session is reported
// due and left as it was, for the check that may refresh; everything else is
// decided as always.
TEST_F(SessionRefresh, DeferredCheckLeavesTheRefreshToTheNextCheck) {
    token_reply({{"access_token", "a"}, {"expires_in", 600}});
    const auto ana = user("sub-1", "a@x", "Ana", Role::Operator);
    const auto bo = user("sub-2", "b@x", "Bo", Role::Operator);
    // Disables the second user, whose session then has to end although its token is due as well.
    ASSERT_TRUE(store().update_user(bo.id, std::nullopt, true));
    struct Case {
        std::string what;
        CreatedSession session;
        std::int64_t at;
        bool identity;
        bool refresh_due;
        bool kept;
    };
    // One millisecond of token life is enough to count as current. The last two cases are due too,
    // but the session's end and the disabled user are checked before the refresh, so they are
    // deleted and not reported as due.
    const Case cases[] = {
        {"due", session(ana, now_, "rt-1"), now_, false, true, true},
        {"token still current", session(ana, now_ + 1, "rt-2"), now_, true, false, true},
        {"session ended, token due too", session(ana, now_, "rt-3", false, 1000), now_ + 3'600'000, false, false,
         false},
        {"disabled user, token due too", session(bo, now_, "rt-4"), now_, false, false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Each case brings its own time through the clock, which lets the third look at its
        // session an hour later.
        const auto got = check_session(*state_, c.session.id, iam::SessionRefresh::Deferred, [&c] { return c.at; });
        EXPECT_EQ(got.identity.has_value(), c.identity);
        EXPECT_EQ(got.refresh_due, c.refresh_due);
        EXPECT_EQ(session_exists(c.session), c.kept);
    }
    EXPECT_EQ(provider_->hits("/token"), 0);
    // The deferred check left the stored expiry untouched, so the same session is still due for
    // the call below.
    EXPECT_EQ(session_row(cases[0].session)->token_exp, now_);

    // The same session, now allowed to refresh, makes the single provider call and gets its 600
    // seconds.
    const auto refreshed = check_session(*state_, cases[0].session.id, iam::SessionRefresh::Allowed, clock_);
    EXPECT_TRUE(refreshed.identity);
    EXPECT_FALSE(refreshed.refresh_due);
    EXPECT_EQ(provider_->hits("/token"), 1);
    EXPECT_EQ(session_row(cases[0].session)->token_exp, now_ + 600'000);
}

// The second request has to read the row again once it gets the lock; going by its first read, it
// would spend the refresh token twice.
TEST_F(SessionRefresh, ConcurrentRequestsOfOneSessionRefreshOnce) {
    token_reply({{"access_token", "a"}, {"expires_in", 600}});
    const auto s = due_session();
    std::future<std::optional<Identity>> a, b;
    {
        // Both requests find the refresh due and queue for the lock.
        std::lock_guard held(state_->refresh_mu);
        // The async policy gives each request its own thread; a deferred one would not start until
        // get() and the two would never meet at the lock.
        a = std::async(std::launch::async, [&] { return resolve_session(*state_, s.id, clock_); });
        b = std::async(std::launch::async, [&] { return resolve_session(*state_, s.id, clock_); });
        // Gives both threads time to reach the lock. One that comes late finds the session current
        // and makes no call, so slow scheduling does not fail the test.
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    // Waited for after the block has released the lock; inside it, both requests would block on
    // refresh_mu and get() would never return.
    EXPECT_TRUE(a.get());
    EXPECT_TRUE(b.get());
    EXPECT_EQ(provider_->hits("/token"), 1);
}

}  // namespace
}  // namespace kelm::iam
