// Fuzz target for the single sign-on token check: any compact token either
// verifies against the provider's keys or fails with one of the check's own
// messages; what verifies holds a JSON object of claims, which the claim,
// role and multi-factor checks read without fault. The same bytes read as a
// key set give keys or the "no usable keys" failure.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/json_text_reader.hpp"
#include "iam/store/jwt.hpp"

namespace {

[[noreturn]] void fault(const char* what, std::string_view detail) {
    std::fprintf(stderr, "jwt_fuzz: %s: %.*s\n", what, static_cast<int>(detail.size()), detail.data());
    std::abort();
}

// The public halves of the keys that signed the seed tokens.
std::vector<kelm::iam::Jwk> provider_keys() {
    kelm::iam::Jwk rsa;
    rsa.kty = "RSA";
    rsa.kid = "rsa-1";
    rsa.alg = "RS256";
    rsa.n =
        "rYvjXQaU-jT9Dzf47ZMebM1wqUeIV_TpeNk_dkjd00nQYq3OKajiGLi6WgZwOSPFdI3HGZLneP7Q-"
        "5R8OqpAJaDq4BxMCFr1jqLdesBRTGUS47OJQkzqYJrVmPNSwWQHRuue3RPpFgoTwiOpjcOMbpZRMvK78kQ7QrfQ8kT50SIWELaCVylL0IMsQbb"
        "Lm4hV4Jw9QEFXrtzO1HvbTRxF6pqGgWb7YDOdOMBME3o-KosWcjNFpTjQHLVokFzwfAlmwMdid_Q-"
        "3wXwZjepSKzJm8Y0hKXoiSbekWFQxEQuc6K418tAfhsCF7XExwHgVTxEz2HMqUqRsWciqZrdXIIkNQ";
    rsa.e = "AQAB";
    kelm::iam::Jwk ec;
    ec.kty = "EC";
    ec.kid = "ec-1";
    ec.crv = "P-256";
    ec.x = "BWQKYndnwQa6UpNn80W5QYCuLmVLFIjfyKQH5Kq4gSg";
    ec.y = "hg2lhpBdq9YS4VnBGl9VPfUgzPFtlcRQjIvkmJFzTiE";
    return {rsa, ec};
}

bool known_failure(std::string_view m) {
    return m == "malformed id_token" || m == "id_token signing key not found in the provider's JWKS" ||
           m == "id_token signature is invalid" ||
           (m.starts_with("unsupported id_token algorithm '") && m.ends_with("' (RS256 and ES256 only)"));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace kelm::iam;
    static const auto keys = provider_keys();
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    auto verified = verify_id_token(text, keys);
    if (!verified) {
        if (!known_failure(verified.error().message)) fault("unexpected failure", verified.error().message);
    } else {
        if (!verified->claims.is_object()) fault("claims are not an object", text);
        OidcConfig oidc;
        oidc.role_map = {{"admin", "admin"}, {"ops", "operator"}};
        (void)verify_id_token_claims(verified->claims, "https://idp.example.com", "kelm", std::string("n-1"),
                                     1'800'000'000);
        (void)amr_has_mfa(oidc, verified->claims);
        (void)role_from_claims(oidc, verified->claims);
    }
    // Key sets arrive as reply bodies, read by the service's JSON reader.
    if (auto parsed = kelm::core::parse_json_text(text)) {
        const nlohmann::json& document = *parsed;
        auto jwks = read_jwks(document);
        if (!jwks && jwks.error().message != "provider JWKS contains no usable keys")
            fault("unexpected key set failure", jwks.error().message);
        if (jwks && jwks->empty()) fault("an empty key set read as usable", text);
        // The claim checks are only ever given the object a token carried.
        if (document.is_object()) {
            OidcConfig oidc;
            oidc.role_map = {{"admin", "admin"}};
            (void)verify_id_token_claims(document, "https://idp.example.com", "kelm", std::nullopt, 1'800'000'000);
            (void)amr_has_mfa(oidc, document);
            (void)role_from_claims(oidc, document);
        }
    }
    return 0;
}
