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

// The caller of a session cookie value, or none (unknown, ended, expired,
// disabled user, failed refresh). Never fails otherwise.
std::optional<Identity> resolve_session(IamState& state, std::string_view cookie_value, const MillisClock& clock = {});

// Deletes the session row; failures are ignored.
void end_session(IamState& state, const std::string& id_hash);

// The lifetime a token reply's `expires_in` gives the provider's access
// token, in milliseconds: 30 s to one day, one hour when it is not an
// integer.
std::int64_t refreshed_token_lifetime_ms(const nlohmann::json& reply);

}  // namespace kelm::iam
