// Identity state over fresh identity stores, with users and sessions made
// the way the sign-in makes them, for the session tests.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "core/hash.hpp"
#include "iam/session/iam_state.hpp"
#include "iam/store/store_test_support.hpp"

namespace kelm::iam::testing {

// Tests derive from this and hand *state_ to the code they call. state_ carries the base fixture's
// stores_, so what a test writes there is what that code reads.
class SessionFixture : public StoresFixture {
protected:
    // The base makes stores_, so it runs before they are put into the state.
    void SetUp() override {
        StoresFixture::SetUp();
        state_ = std::make_shared<IamState>();
        state_->stores = stores_;
    }
    // Drops the fixture's hold on the state, and with it on the stores, before the base tears them
    // down.
    void TearDown() override {
        state_.reset();
        StoresFixture::TearDown();
    }

    IamUser user(const std::string& subject, std::optional<std::string> email, std::optional<std::string> name,
                 Role idp_role) {
        auto made = store().upsert_login_user(subject, email, name, idp_role);
        EXPECT_TRUE(made) << made.error().message;
        return *made;
    }
    // With the defaults the session has no token expiry, no refresh token and no MFA, and lasts
    // one hour (3,600,000 ms).
    CreatedSession session(const IamUser& u, std::optional<std::int64_t> token_exp = std::nullopt,
                           std::optional<std::string> refresh_token = std::nullopt, bool mfa = false,
                           std::int64_t lifetime_ms = 3'600'000) {
        auto made = store().create_session(u.id, lifetime_ms, token_exp, std::move(refresh_token), mfa);
        EXPECT_TRUE(made) << made.error().message;
        return *made;
    }
    // Rows are keyed by the SHA-256 hex of the cookie value, so the raw id has to be hashed first.
    // A failed read counts as absent.
    bool session_exists(const CreatedSession& s) {
        auto row = store().session_user(core::sha256_hex(s.id));
        return row && row->has_value();
    }
    // None stands for a failed read as well as for a missing row.
    std::optional<SessionRecord> session_row(const CreatedSession& s) {
        auto row = store().session_user(core::sha256_hex(s.id));
        if (!row || !*row) return std::nullopt;
        return (*row)->session;
    }

    std::shared_ptr<IamState> state_;
};

}  // namespace kelm::iam::testing
