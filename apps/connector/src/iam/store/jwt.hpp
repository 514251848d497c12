// Verification of the identity provider's id_token: the keys of its JWKS,
// the compact token's signature (RS256 and ES256 only, on OpenSSL), the
// claims against the configured issuer and client, and what the claims say
// about the user's role and multi-factor sign-in.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/error.hpp"
#include "iam/auth_settings.hpp"
#include "iam/role.hpp"

namespace kelm::iam {

// One key of the provider's key set; every member is optional text except
// the key type.
struct Jwk {
    std::string kty;
    std::optional<std::string> kid;
    std::optional<std::string> use;
    std::optional<std::string> alg;
    std::optional<std::string> n;
    std::optional<std::string> e;
    std::optional<std::string> crv;
    std::optional<std::string> x;
    std::optional<std::string> y;
};

// One element of a "keys" array; none when it is not a usable key record.
std::optional<Jwk> read_jwk(const nlohmann::json& element);
// The keys of a JWKS document, unusable elements skipped; fails with
// "provider JWKS contains no usable keys" when none is left.
Result<std::vector<Jwk>> read_jwks(const nlohmann::json& document);

struct VerifiedToken {
    nlohmann::json header;
    nlohmann::json claims;
};

// Checks the compact form, the algorithm and the signature. Errors:
// "malformed id_token", "unsupported id_token algorithm '<alg>' (RS256 and
// ES256 only)", "id_token signing key not found in the provider's JWKS",
// "id_token signature is invalid".
Result<VerifiedToken> verify_id_token(std::string_view token, const std::vector<Jwk>& keys);

// Issuer, audience, expiry, not-before, nonce (when expected) and subject,
// in that order; 60 seconds of clock leeway.
Result<void> verify_id_token_claims(const nlohmann::json& claims, std::string_view issuer, std::string_view client_id,
                                    const std::optional<std::string>& expected_nonce, std::int64_t now_secs);

// Whether an "amr" value is one of the configured multi-factor values,
// ASCII case ignored.
bool amr_has_mfa(const iam::OidcConfig& oidc, const nlohmann::json& claims);

// The highest role the role claim maps to, else the default role; none
// refuses the user.
std::optional<Role> role_from_claims(const iam::OidcConfig& oidc, const nlohmann::json& claims);

}  // namespace kelm::iam
