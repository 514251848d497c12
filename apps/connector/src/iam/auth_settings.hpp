// Settings of sign-in to the API: browser sessions, the token sign-in form,
// audit log retention and the optional OpenID Connect single sign-on. Role
// names stay text here; configuration validation checks them as roles.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "core/record.hpp"

namespace kelm::iam {

struct AuditConfig {
    std::uint32_t retention_days = 1825;
    bool operator==(const AuditConfig&) const = default;
};

struct OidcConfig {
    std::string issuer;
    std::string client_id;
    std::string client_secret;
    std::string token_auth = "basic";
    std::vector<std::string> scopes = {"openid", "profile", "email"};
    std::string role_claim = "roles";
    std::map<std::string, std::string> role_map;
    std::optional<std::string> default_role;
    std::optional<std::string> redirect_url;
    std::optional<std::string> provider_name;
    bool require_mfa_for_admin = false;
    std::vector<std::string> mfa_values = {"mfa"};
    bool operator==(const OidcConfig&) const = default;
};

struct AuthConfig {
    // None (absent or null): single sign-on is off.
    std::optional<OidcConfig> oidc;
    bool token_login = true;
    std::uint64_t session_ttl_secs = 28800;
    // None: the cookie is Secure when the request arrived over https.
    std::optional<bool> secure_cookie;
    AuditConfig audit;
    // Peers (addresses or CIDR blocks) whose X-Forwarded-For / X-Real-IP
    // name the client; empty: the connection's peer is the client.
    std::vector<std::string> trusted_proxies;
    bool operator==(const AuthConfig&) const = default;
};

}  // namespace kelm::iam

namespace kelm::core {

template <>
struct RecordInfo<iam::AuditConfig> {
    static constexpr std::string_view name = "AuditConfig";
    static constexpr auto null_policy = NullPolicy::config;
    static inline const auto fields = FieldList{field("retention_days", &iam::AuditConfig::retention_days)};
};

template <>
struct RecordInfo<iam::OidcConfig> {
    using R = iam::OidcConfig;
    static constexpr std::string_view name = "OidcConfig";
    static constexpr auto null_policy = NullPolicy::config;
    static inline const auto fields = FieldList{field("issuer", &R::issuer),
                                                 field("client_id", &R::client_id),
                                                 field("client_secret", &R::client_secret),
                                                 field("token_auth", &R::token_auth),
                                                 field("scopes", &R::scopes),
                                                 field("role_claim", &R::role_claim),
                                                 field("role_map", &R::role_map),
                                                 field("default_role", &R::default_role),
                                                 field("redirect_url", &R::redirect_url),
                                                 field("provider_name", &R::provider_name),
                                                 field("require_mfa_for_admin", &R::require_mfa_for_admin),
                                                 field("mfa_values", &R::mfa_values)};
};

template <>
struct RecordInfo<iam::AuthConfig> {
    using R = iam::AuthConfig;
    static constexpr std::string_view name = "AuthConfig";
    static constexpr auto null_policy = NullPolicy::config;
    static inline const auto fields = FieldList{field("oidc", &R::oidc),
                                                 field("token_login", &R::token_login),
                                                 field("session_ttl_secs", &R::session_ttl_secs),
                                                 field("secure_cookie", &R::secure_cookie),
                                                 field("audit", &R::audit),
                                                 field("trusted_proxies", &R::trusted_proxies).skip_empty()};
};

}  // namespace kelm::core
