// What the connector takes from a token endpoint's reply, read once through
// its record for the sign-in callback and the session refresh alike: the
// id_token and refresh_token when they are strings, and the lifetime of the
// provider's access token from expires_in.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include <nlohmann/json_fwd.hpp>

namespace kelm::iam {

inline constexpr std::int64_t kDefaultTokenLifetimeMs = 3'600'000;

struct TokenReply {
    std::optional<std::string> id_token;
    std::optional<std::string> refresh_token;
    // expires_in seconds clamped to 30 s .. one day, in milliseconds; one
    // hour when it is not a whole number.
    std::int64_t lifetime_ms = kDefaultTokenLifetimeMs;
};

// Never fails: members of another kind, and a reply that is not an object,
// count as absent.
TokenReply read_token_reply(const nlohmann::json& reply);

}  // namespace kelm::iam
