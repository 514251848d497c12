// The dry-run preflight: every setting must expand where the request would
// run, and a JWT key must load; messages come through unchanged.
#include <gtest/gtest.h>

#include <cstdlib>

#include "nodes/http_auth/auth_spec.hpp"
#include "nodes/http_auth/http_auth_test_support.hpp"

namespace kelm::pipeline::http_auth {
namespace {

using testing_support::ec_key;
using testing_support::key_to_pem;
using testing_support::loopback_env;
using testing_support::PemForm;

// The keys and tokens reach the block through real process environment variables, which stay set
// after the test ends; their names must not clash with those of other tests in the same binary.
TEST(AuthPreflight, ExpandsEverySettingAndLoadsTheJwtKey) {
    EVP_PKEY* key = ec_key("P-256");
    ::setenv("KELM_PREFLIGHT_PEM", key_to_pem(key, PemForm::pkcs8).c_str(), 1);
    // The key can go here because its PEM text has already been copied into the environment.
    EVP_PKEY_free(key);
    ::setenv("KELM_PREFLIGHT_TOKEN", "tok-value", 1);
    ::setenv("KELM_PREFLIGHT_NOT_PEM", "not a key", 1);
    // ERP_TOKEN is left out of this list, which is what makes the second case fail.
    const auto env = loopback_env({"KELM_PREFLIGHT_PEM", "KELM_PREFLIGHT_TOKEN", "KELM_PREFLIGHT_NOT_PEM"});

    // The padded, lower-case algorithm must still be taken as ES256, which fits the P-256 key
    // above, or the plain "jwt" case fails.
    Oauth2JwtBearer jwt{.token_url = "https://idp.example/token",
                        .client_id = "c",
                        .key_id = "k",
                        .private_key = "${KELM_PREFLIGHT_PEM}",
                        .algorithm = " es256 "};
    struct Case {
        std::string name;
        AuthSpec auth;
        std::optional<std::string> message;
    };
    Oauth2JwtBearer wrong_curve = jwt;
    wrong_curve.algorithm = "ES384";
    // The variable is allowed and expands, so the refusal comes from loading the key and not from
    // the expansion before it.
    Oauth2JwtBearer not_pem = jwt;
    not_pem.private_key = "${KELM_PREFLIGHT_NOT_PEM}";
    const Case cases[] = {
        {"bearer", AuthSpec(Bearer{"${KELM_PREFLIGHT_TOKEN}"}), std::nullopt},
        {"env not allowlisted", AuthSpec(Bearer{"${ERP_TOKEN}"}),
         "environment variable ${ERP_TOKEN} used by http auth is not allowed (add it to "
         "transform.executor.http_env_allowlist)"},
        {"jwt", AuthSpec(jwt), std::nullopt},
        {"jwt key of another curve", AuthSpec(wrong_curve),
         "private_key is not a usable ECDSA P-384 (PKCS#8) private key for ES384"},
        {"jwt text that is no key", AuthSpec(not_pem), "private_key is not a PEM (no '-----BEGIN ...-----' line)"},
    };
    for (const auto& c : cases) {
        const auto checked = c.auth.preflight(*env);
        if (!c.message) {
            // The streamed text is evaluated only when the expectation fails, so error() is not
            // read on a success.
            EXPECT_TRUE(checked) << c.name << ": " << checked.error().message;
        } else {
            // Stops the test on an unexpected success, because the next line reads error(), which
            // a successful result does not have.
            ASSERT_FALSE(checked) << c.name;
            EXPECT_EQ(checked.error().message, *c.message) << c.name;
        }
    }
}

}  // namespace
}  // namespace kelm::pipeline::http_auth
