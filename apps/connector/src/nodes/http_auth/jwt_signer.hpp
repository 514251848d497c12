// Signed JWT client assertions for the OAuth 2.0 JWT-bearer grant: reading
// and vetting the private key, and the exact header, claims and signature
// (RSA-PSS or fixed-length ECDSA) of one assertion.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"

namespace kelm::pipeline::http_auth {

enum class JwtAlgorithm : std::uint8_t { ps256, ps384, ps512, es256, es384 };

// "PS256", ... "ES384".
std::string_view jwt_algorithm_name(JwtAlgorithm algorithm);

// The trimmed text compared without regard to ASCII case; none for a blank
// or unknown name.
std::optional<JwtAlgorithm> parse_jwt_algorithm(std::string_view text);

// The algorithm a block uses: absent or unknown gives PS256.
JwtAlgorithm jwt_algorithm_or_default(const std::optional<std::string>& setting);

// The `scope` setting split at blanks and commas, pieces trimmed, empty ones
// dropped; ["rest_webservices"] when nothing is left or there is no text.
std::vector<std::string> split_scopes(const std::optional<std::string>& scope);

// A private key ready to sign for one algorithm; held in memory only and
// dropped after use.
class JwtSigner {
public:
    // Fails with a message naming at most the PEM label, the expected key
    // kind and the algorithm, never key material.
    static Result<JwtSigner> from_pem(JwtAlgorithm algorithm, std::string_view pem);

    JwtAlgorithm algorithm() const { return algorithm_; }
    // RSA-PSS (salt as long as the hash) or ECDSA as r||s of fixed length.
    Result<std::string> sign(std::string_view message) const;

    JwtSigner(JwtSigner&&) noexcept;
    JwtSigner& operator=(JwtSigner&&) noexcept;
    ~JwtSigner();

private:
    struct Key;
    JwtSigner(JwtAlgorithm algorithm, std::unique_ptr<Key> key);
    JwtAlgorithm algorithm_;
    std::unique_ptr<Key> key_;
};

struct JwtClaims {
    std::string key_id;
    std::string issuer;
    std::string audience;
    std::vector<std::string> scopes;
    std::uint64_t issued_at = 0;  // seconds since 1970
    std::uint64_t lifetime_secs = 300;
};

// The compact JSON texts of the assertion's header and claims, members in
// byte order of their names.
std::string jwt_header_json(JwtAlgorithm algorithm, std::string_view key_id);
std::string jwt_claims_json(const JwtClaims& claims);

// base64url(header) "." base64url(claims) "." base64url(signature), unpadded.
Result<std::string> build_jwt_assertion(const JwtSigner& signer, const JwtClaims& claims);

}  // namespace kelm::pipeline::http_auth
