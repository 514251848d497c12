// The claim checks of a verified id_token, and the role and multi-factor
// facts read from its claims.
#include <cmath>
#include <limits>

#include "core/hash.hpp"
#include "core/text.hpp"
#include "iam/store/jwt.hpp"

namespace kelm::iam {
namespace {

std::string_view without_trailing_slashes(std::string_view text) {
    while (!text.empty() && text.back() == '/') text.remove_suffix(1);
    return text;
}

// A whole number within the signed 64-bit range.
std::optional<std::int64_t> whole_number(const nlohmann::json& claims, const char* name) {
    // Absent, fractional, out-of-range and non-numeric values all give none. The unsigned case has
    // to come first: is_number_integer is true for unsigned values too, and reading a large one as
    // signed would wrap.
    const auto it = claims.find(name);
    if (it == claims.end()) return std::nullopt;
    if (it->is_number_unsigned()) {
        const auto v = it->get<std::uint64_t>();
        if (v > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
        return static_cast<std::int64_t>(v);
    }
    if (it->is_number_integer()) return it->get<std::int64_t>();
    if (it->is_number_float()) {
        const double v = it->get<double>();
        // The bounds are -2^63 and 2^63. The upper one is excluded because the largest int64 has
        // no exact double and rounds up to 2^63. 2000.0 is accepted, 2000.5 is not; NaN fails the
        // trunc comparison and infinity the range.
        if (std::trunc(v) != v || v < -9.2233720368547758e18 || v >= 9.2233720368547758e18) return std::nullopt;
        return static_cast<std::int64_t>(v);
    }
    return std::nullopt;
}

// A missing claim and one of another type both read as empty text.
std::string text_claim(const nlohmann::json& claims, const char* name) {
    const auto it = claims.find(name);
    return it != claims.end() && it->is_string() ? it->get<std::string>() : std::string();
}

bool audience_ok(const nlohmann::json& claims, std::string_view client_id) {
    const auto aud = claims.find("aud");
    if (aud == claims.end()) return false;
    if (aud->is_string()) return aud->get<std::string>() == client_id;
    if (!aud->is_array()) return false;
    bool listed = false;
    for (const auto& item : *aud)
        if (item.is_string() && item.get<std::string>() == client_id) listed = true;
    if (!listed) return false;
    // size() counts each entry, also duplicates and non-text ones. With ["app", "x"] the token
    // must also name this client in azp; with ["app"] it need not.
    if (aud->size() > 1) {
        const auto azp = claims.find("azp");
        return azp != claims.end() && azp->is_string() && azp->get<std::string>() == client_id;
    }
    return true;
}

// A lone string counts as a list of one. Other types, and non-text items in an array, are left out
// without an error.
std::vector<std::string> texts_of(const nlohmann::json& value) {
    std::vector<std::string> out;
    if (value.is_string()) out.push_back(value.get<std::string>());
    if (value.is_array())
        for (const auto& item : value)
            if (item.is_string()) out.push_back(item.get<std::string>());
    return out;
}

}  // namespace

// The first failed check decides the message, so the order is visible to callers. exp is required;
// nbf is compared only when it reads as a whole number. With now at 1000, exp 940 is expired and
// 941 passes, while nbf 1060 passes and 1061 is too early.
Result<void> verify_id_token_claims(const nlohmann::json& claims, std::string_view issuer, std::string_view client_id,
                                    const std::optional<std::string>& expected_nonce, std::int64_t now_secs) {
    const std::string iss = text_claim(claims, "iss");
    if (without_trailing_slashes(iss) != without_trailing_slashes(issuer))
        return fail("id_token issuer '" + std::string(without_trailing_slashes(iss)) +
                    "' is not the configured issuer");
    if (!audience_ok(claims, client_id)) return fail("id_token audience does not include this client");
    const auto exp = whole_number(claims, "exp");
    if (!exp) return fail("id_token has no exp");
    // exp + 60 without overflow: expired when now - 60 >= exp.
    if (now_secs - 60 >= *exp) return fail("id_token is expired");
    if (const auto nbf = whole_number(claims, "nbf"); nbf && *nbf > now_secs + 60)
        return fail("id_token is not valid yet");
    // Without an expected nonce the claim isn't looked at. With one, a missing or non-text nonce
    // fails like a wrong one.
    if (expected_nonce) {
        const auto it = claims.find("nonce");
        if (it == claims.end() || !it->is_string() ||
            !core::constant_time_equal(it->get<std::string>(), *expected_nonce))
            return fail("id_token nonce does not match this login");
    }
    if (text_claim(claims, "sub").empty()) return fail("id_token has no subject");
    return {};
}

bool amr_has_mfa(const iam::OidcConfig& oidc, const nlohmann::json& claims) {
    if (!claims.is_object()) return false;
    const auto it = claims.find("amr");
    if (it == claims.end()) return false;
    for (const auto& value : texts_of(*it)) {
        const std::string lowered = core::ascii_lower(value);
        for (const auto& wanted : oidc.mfa_values)
            if (core::ascii_lower(wanted) == lowered) return true;
    }
    return false;
}

std::optional<Role> role_from_claims(const iam::OidcConfig& oidc, const nlohmann::json& claims) {
    const nlohmann::json* value = nullptr;
    if (claims.is_object()) {
        // A member whose name is the entire configured text wins; only without one is the text
        // read as a dotted path.
        if (const auto it = claims.find(oidc.role_claim); it != claims.end()) {
            value = &*it;
        } else {
            const nlohmann::json* at = &claims;
            std::string_view path = oidc.role_claim;
            // For "realm_access.roles" the first turn steps into realm_access and the second finds
            // roles, then breaks with at on that value. A missing member or a non-object on the
            // way sets at to null, which ends the walk with no value.
            while (at != nullptr) {
                const auto dot = path.find('.');
                const std::string step(path.substr(0, dot));
                const auto next = at->is_object() ? at->find(step) : at->end();
                at = (at->is_object() && next != at->end()) ? &*next : nullptr;
                if (dot == std::string_view::npos) break;
                path.remove_prefix(dot + 1);
            }
            value = at;
        }
    }
    std::optional<Role> best;
    if (value != nullptr)
        for (const auto& text : texts_of(*value)) {
            // Texts without a mapping, and mappings that name no known role, are skipped. Of the
            // rest the greatest role wins, whatever their order in the claim.
            const auto mapped = oidc.role_map.find(text);
            if (mapped == oidc.role_map.end()) continue;
            const auto role = Role::parse(mapped->second);
            if (role && (!best || *role > *best)) best = role;
        }
    if (best) return best;
    // The default applies only when nothing mapped; it is not compared with a mapped role, so it
    // can't raise a lower one.
    if (oidc.default_role) return Role::parse(*oidc.default_role);
    return std::nullopt;
}

}  // namespace kelm::iam
