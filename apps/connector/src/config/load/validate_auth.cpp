// Checks of single sign-on: the provider's addresses must be https except
// for a provider on this machine, and the role settings must let someone
// log in; and of the proxies trusted to name the client.
#include <fmt/format.h>

#include <algorithm>

#include "config/load/validate_steps.hpp"
#include "core/ip_block.hpp"
#include "core/text.hpp"
#include "iam/role.hpp"
#include "net/local_http_url.hpp"

namespace kelm::config::validation {

Result<void> check_oidc(const AppConfig& c) {
    if (!c.auth.oidc) return {};
    const auto& o = *c.auth.oidc;
    if (core::is_blank(o.issuer)) return fail("auth.oidc.issuer is required");
    if (core::is_blank(o.client_id)) return fail("auth.oidc.client_id is required");
    const std::string_view issuer = core::trim_unicode(o.issuer);
    if (!issuer.starts_with("https://") && !net::is_local_http_url(issuer)) {
        return fail("auth.oidc.issuer must be an https URL (http is allowed for localhost only)");
    }
    if (o.token_auth != "basic" && o.token_auth != "post") return fail("auth.oidc.token_auth must be basic or post");
    if (std::ranges::find(o.scopes, "openid") == o.scopes.end()) return fail("auth.oidc.scopes must include openid");
    if (core::is_blank(o.role_claim)) return fail("auth.oidc.role_claim is required");
    for (const auto& [claim, role] : o.role_map) {
        if (!iam::Role::parse(role)) {
            return fail(fmt::format("auth.oidc.role_map['{}'] = '{}': role must be viewer, operator, editor or admin",
                                    claim, role));
        }
    }
    if (o.default_role && !iam::Role::parse(*o.default_role)) {
        return fail(
            fmt::format("auth.oidc.default_role '{}' must be viewer, operator, editor or admin", *o.default_role));
    }
    if (!o.default_role && o.role_map.empty()) {
        return fail("auth.oidc needs role_map and/or default_role, otherwise nobody could log in");
    }
    if (o.redirect_url && !o.redirect_url->starts_with("https://") && !net::is_local_http_url(*o.redirect_url)) {
        return fail("auth.oidc.redirect_url must be https (http only for localhost)");
    }
    return {};
}

// Only these peers may name the client in X-Forwarded-For / X-Real-IP, so an
// entry that is not an address or block must stop the start, not be skipped.
Result<void> check_trusted_proxies(const AppConfig& c) {
    auto list = core::IpBlockList::parse(c.auth.trusted_proxies, "auth.trusted_proxies");
    if (!list) return fail(std::move(list.error()));
    return {};
}

}  // namespace kelm::config::validation
