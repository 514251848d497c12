// Browser sessions as the access guard sees them: the caller behind a
// "kelm_session" cookie, with the provider's tokens renewed when the access
// token has run out, and the ending of a session. Everything here reads or
// writes auth.db and may call the provider: run it where blocking is fine.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "iam/identity.hpp"
#include "iam/session/iam_state.hpp"

namespace kelm::iam {

// Unix milliseconds; unset means the system clock.
using MillisClock = std::function<std::int64_t()>;

// Whether a session whose provider token has run out is renewed on the spot,
// or left to a caller that can afford to wait for the provider.
enum class SessionRefresh { Allowed, Deferred };

// The caller of a session, or none; with the refresh deferred, a session due
// for one has `refresh_due` set and no caller yet.
struct SessionCheck {
    std::optional<Identity> identity;
    bool refresh_due = false;
};

// The caller of a session cookie value, or none (unknown, ended, expired,
// disabled user, failed refresh). Never fails otherwise.
std::optional<Identity> resolve_session(IamState& state, std::string_view cookie_value, const MillisClock& clock = {});

// As resolve_session; when deferred, a due refresh touches neither the
// provider nor the session, so the check runs again with it allowed.
SessionCheck check_session(IamState& state, std::string_view cookie_value, SessionRefresh refresh,
                           const MillisClock& clock = {});

// Deletes the session row; failures are ignored.
void end_session(IamState& state, const std::string& id_hash);

}  // namespace kelm::iam
