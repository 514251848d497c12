/*
 * Pins how the sign-in settings are read from YAML and written as JSON: the defaults, the
 * difference between an absent and an empty section, and the wording of errors. Accepted input
 * goes through yaml_value and is checked by field or as whole JSON text; refused input goes
 * through yaml_error and its message is checked, down to line and column.
 */
#include "core/core_test_support.hpp"

#include "iam/auth_settings.hpp"

#include <gtest/gtest.h>

namespace kelm::iam {
namespace {

using core::test_support::yaml_error;
using core::test_support::yaml_value;

// The unset optionals and the empty trusted_proxies are left out of the written text, so three of
// the six fields remain.
constexpr std::string_view kDefaultAuth =
    R"({"token_login":true,"session_ttl_secs":28800,"audit":{"retention_days":1825}})";
// The unset default_role, redirect_url and provider_name are left out, while the empty role_map is
// still written as {}, since it has no skip_empty mark as trusted_proxies has.
constexpr std::string_view kDefaultOidc =
    R"({"issuer":"","client_id":"","client_secret":"","token_auth":"basic","scopes":["openid","profile","email"],)"
    R"("role_claim":"roles","role_map":{},"require_mfa_for_admin":false,"mfa_values":["mfa"]})";

TEST(AuthConfigRead, AbsentEmptyAndNullGiveTheDefaults) {
    // Ties the expected text to the struct's own defaults first, so that the loop below compares
    // parsed settings with the same baseline.
    EXPECT_EQ(core::write_json_text(AuthConfig{}), kDefaultAuth);
    for (const auto* text : {"{}", "~", "audit: ~", "audit: {}\noidc: ~\nsecure_cookie: ~"})
        EXPECT_EQ(core::write_json_text(yaml_value<AuthConfig>(text)), kDefaultAuth) << text;
}

TEST(AuthConfigRead, OidcPresenceAndDefaults) {
    // An empty mapping is enough to make the section present, which turns single sign-on on; a
    // plain null, as in the test above, leaves it absent.
    const auto empty = yaml_value<AuthConfig>("oidc: {}");
    ASSERT_TRUE(empty.oidc.has_value());
    EXPECT_EQ(core::write_json_text(*empty.oidc), kDefaultOidc);
    // A tagged null is an OIDC section present with every default.
    EXPECT_EQ(yaml_value<AuthConfig>("oidc: !sso").oidc, OidcConfig{});

    const auto minimal = yaml_value<AuthConfig>("oidc: {issuer: 'https://idp', client_id: kelm}");
    ASSERT_TRUE(minimal.oidc.has_value());
    EXPECT_EQ(minimal.oidc->token_auth, "basic");
    EXPECT_EQ(minimal.oidc->scopes, (std::vector<std::string>{"openid", "profile", "email"}));
    EXPECT_EQ(minimal.oidc->role_claim, "roles");
    EXPECT_TRUE(minimal.oidc->role_map.empty());
    EXPECT_EQ(minimal.oidc->mfa_values, std::vector<std::string>{"mfa"});

    // A null list reads as an empty list, not as the three default scopes; those apply when the
    // key is left out.
    EXPECT_TRUE(yaml_value<AuthConfig>("oidc: {scopes: ~}").oidc->scopes.empty());
    const auto full = yaml_value<AuthConfig>(R"(
oidc:
  role_map: {zeta: viewer, alpha: ' Admin '}
  default_role: ' Admin '
  scopes: [profile, openid]
  require_mfa_for_admin: true
  mfa_values: [otp, hwk]
secure_cookie: false
)");
    // Role names are kept as written; validation reads them as roles.
    EXPECT_EQ(full.oidc->default_role, " Admin ");
    // The map is ordered by key, so alpha is written before zeta although the YAML lists zeta
    // first.
    EXPECT_EQ(core::write_json_text(full.oidc->role_map), R"({"alpha":" Admin ","zeta":"viewer"})");
    // Compared with false rather than tested as a condition, because an optional that holds false
    // still converts to true.
    EXPECT_EQ(full.secure_cookie, false);
    EXPECT_TRUE(full.oidc->require_mfa_for_admin);
}

TEST(AuthConfigRead, ValueRules) {
    // 4294967295 is the largest value of the 32-bit field; the first refused case below is one
    // more.
    EXPECT_EQ(yaml_value<AuthConfig>("audit: {retention_days: 4294967295}").audit.retention_days, 4294967295u);
    EXPECT_EQ(yaml_value<AuthConfig>("audit: {retention_days: 365}").audit.retention_days, 365u);
    struct Case {
        std::string_view yaml;
        std::string_view message;
    };
    // Each message starts with the path to the field, with list indexes counted from 0, so the
    // second scope is scopes[1]. Columns count from 1 and point at the value, not the key: in
    // "audit: 5" the 5 is column 8. A repeated key is reported without a path, at its second
    // value.
    const Case cases[] = {
        {"audit: {retention_days: 4294967296}",
         "audit.retention_days: invalid value: integer `4294967296`, expected u32 at line 1 column 25"},
        {"audit: {retention_days: -1}",
         "audit.retention_days: invalid value: integer `-1`, expected u32 at line 1 column 25"},
        {"audit: {retention_days: 1.5}",
         "audit.retention_days: invalid type: floating point `1.5`, expected u32 at line 1 column 25"},
        {"session_ttl_secs: '60'", "session_ttl_secs: invalid type: string \"60\", expected u64 at line 1 column 19"},
        {"oidc: [x]", "oidc: invalid type: sequence, expected struct OidcConfig at line 1 column 7"},
        {"oidc: {issuer: 5}", "oidc.issuer: invalid type: integer `5`, expected a string at line 1 column 16"},
        {"oidc: {issuer: ~}", "oidc.issuer: invalid type: null, expected a string at line 1 column 16"},
        {"oidc: {role_map: {a: 1}}",
         "oidc.role_map.a: invalid type: integer `1`, expected a string at line 1 column 22"},
        {"oidc: {scopes: [openid, 5]}",
         "oidc.scopes[1]: invalid type: integer `5`, expected a string at line 1 column 25"},
        {"audit: 5", "audit: invalid type: integer `5`, expected struct AuditConfig at line 1 column 8"},
        {"token_login: true\ntoken_login: true", "duplicate field `token_login` at line 2 column 14"},
    };
    for (const auto& c : cases) EXPECT_EQ(yaml_error<AuthConfig>(c.yaml), c.message) << c.yaml;

    // Names that look secret do not echo the value found.
    const Case hidden[] = {
        {"secure_cookie: \"yes\"", "secure_cookie: invalid type: string, expected a boolean at line 1 column 16"},
        {"token_login: yes", "token_login: invalid type: string, expected a boolean at line 1 column 14"},
    };
    for (const auto& c : hidden) {
        const std::string message = yaml_error<AuthConfig>(c.yaml);
        EXPECT_TRUE(message.starts_with(c.message.substr(0, c.message.find(',')))) << message;
        EXPECT_TRUE(message.ends_with(c.message.substr(c.message.find(',')))) << message;
    }
}

}  // namespace
}  // namespace kelm::iam
