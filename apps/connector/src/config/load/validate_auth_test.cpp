// Single sign-on checks and the loopback exception for plain HTTP.
#include <gtest/gtest.h>

#include "config/load/load_test_support.hpp"

namespace kelm::config {
namespace {

using validate_testing::expect_rows;
using validate_testing::Row;

constexpr std::string_view kOidcBase =
    "connector: {name: base}\n"
    "auth:\n  oidc: {issuer: 'https://idp.example', client_id: kelm, default_role: viewer}\n";

TEST(ValidateOidc, EveryRow) {
    constexpr std::string_view kIssuer = "auth.oidc.issuer must be an https URL (http is allowed for localhost only)";
    constexpr std::string_view kRedirect = "auth.oidc.redirect_url must be https (http only for localhost)";
    const Row rows[] = {
        {"base passes", "{}", "<passes>"},
        {"blank issuer", "auth: {oidc: {issuer: '  '}}", "auth.oidc.issuer is required"},
        {"blank client", "auth: {oidc: {client_id: ''}}", "auth.oidc.client_id is required"},
        {"plain http elsewhere", "auth: {oidc: {issuer: 'http://idp.example'}}", kIssuer},
        {"https in capitals", "auth: {oidc: {issuer: 'HTTPS://idp.example'}}", kIssuer},
        {"localhost lookalike", "auth: {oidc: {issuer: 'http://localhost.evil.example/'}}", kIssuer},
        {"user info before host", "auth: {oidc: {issuer: 'http://[::1]@evil.example/'}}", kIssuer},
        {"localhost with port and path", "auth: {oidc: {issuer: ' http://localhost:8080/realms/x '}}", "<passes>"},
        {"loopback v4", "auth: {oidc: {issuer: 'http://127.0.0.1/'}}", "<passes>"},
        {"loopback v6 with port", "auth: {oidc: {issuer: 'http://[::1]:9/'}}", "<passes>"},
        {"LOCALHOST", "auth: {oidc: {issuer: 'http://LOCALHOST/'}}", "<passes>"},
        {"token auth", "auth: {oidc: {token_auth: Basic}}", "auth.oidc.token_auth must be basic or post"},
        {"token auth post", "auth: {oidc: {token_auth: post}}", "<passes>"},
        {"no openid", "auth: {oidc: {scopes: [profile, OpenID]}}", "auth.oidc.scopes must include openid"},
        {"blank claim", "auth: {oidc: {role_claim: ' '}}", "auth.oidc.role_claim is required"},
        {"bad mapped role", "auth: {oidc: {role_map: {b: owner, a: admin, c: guest}}}",
         "auth.oidc.role_map['b'] = 'owner': role must be viewer, operator, editor or admin"},
        {"guest default", "auth: {oidc: {default_role: guest}}",
         "auth.oidc.default_role 'guest' must be viewer, operator, editor or admin"},
        {"Viewer default", "auth: {oidc: {default_role: Viewer}}", "<passes>"},
        {"http redirect", "auth: {oidc: {redirect_url: 'http://kelm.example/cb'}}", kRedirect},
        {"redirect with blank in front", "auth: {oidc: {redirect_url: ' https://kelm.example/cb'}}", kRedirect},
        {"local redirect", "auth: {oidc: {redirect_url: 'http://localhost:3000/api/auth/oidc/callback'}}", "<passes>"},
    };
    expect_rows(rows, kOidcBase);
    // Without default_role, an empty role map lets nobody in.
    const Row no_default[] = {
        {"nobody", "auth: {oidc: {issuer: 'https://i', client_id: c}}",
         "auth.oidc needs role_map and/or default_role, otherwise nobody could log in"},
        {"role map only", "auth: {oidc: {issuer: 'https://i', client_id: c, role_map: {ops: Operator}}}", "<passes>"},
    };
    expect_rows(no_default);
}

TEST(ValidateTrustedProxies, EveryEntryIsAnAddressOrBlock) {
    const Row rows[] = {
        {"none", "{}", "<passes>"},
        {"addresses and blocks", "auth: {trusted_proxies: ['10.0.0.0/8', '::1', '192.168.1.7', 'fd00::/8']}",
         "<passes>"},
        {"host name", "auth: {trusted_proxies: ['10.0.0.1', 'proxy.internal']}",
         "auth.trusted_proxies[1]: 'proxy.internal' is not an IP address or CIDR block"},
        {"prefix too long", "auth: {trusted_proxies: ['10.0.0.0/40']}",
         "auth.trusted_proxies[0]: '10.0.0.0/40': the prefix length must be 0 to 32"},
        {"empty entry", "auth: {trusted_proxies: ['']}",
         "auth.trusted_proxies[0]: '' is not an IP address or CIDR block"},
    };
    expect_rows(rows);
}

}  // namespace
}  // namespace kelm::config
