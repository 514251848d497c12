// The end of a browser sign-in: the provider's code exchanged, the id_token
// checked, the user and session written, and one audit row per attempt.
#include <algorithm>
#include <limits>

#include "api/http_util.hpp"
#include "api/routes/signin.hpp"
#include "api/signin_cookies.hpp"
#include "core/hash.hpp"
#include "core/text.hpp"
#include "iam/store/jwt.hpp"

namespace kelm::api::routes {
namespace {

// Written into each audit row as a fixed text, since record_login receives no HTTP request to read
// it from.
constexpr std::string_view kCallbackMethod = "GET";
// The ceiling a session lifetime in milliseconds is held to in oidc_callback.
constexpr std::int64_t kMaxI64 = std::numeric_limits<std::int64_t>::max();

// Builds one "auth.login" row for both outcomes: refusals arrive through login_failure_reply with
// "denied", a finished sign-in calls this directly with "ok". The detail is taken by value and
// moved into the event.
void record_login(const ApiSecurity& security, const std::string& request_id, const std::string& actor,
                  std::string_view result, nlohmann::json detail) {
    // Without an audit store the row is skipped and the sign-in or refusal goes on unchanged.
    const auto& audit = security.iam->stores.audit;
    if (!audit) return;
    iam::AuditEvent event;
    event.actor = actor;
    event.actor_kind = "user";
    event.action = "auth.login";
    event.result = std::string(result);
    event.request_id = request_id;
    event.method = std::string(kCallbackMethod);
    event.path = std::string(kCallbackPath);
    event.detail = std::move(detail);
    audit->record(std::move(event));
}

// The refusal's audit row first, then the redirect to the sign-in page.
http::Response login_failure_reply(const ApiSecurity& security, const std::string& request_id, const std::string& actor,
                                   const std::string& message, bool secure) {
    // The row holds the bare message, while the redirect puts "Sign-in failed: " before it. Code
    // that compares the two must allow for the prefix.
    record_login(security, request_id, actor, "denied", nlohmann::json{{"via", "oidc"}, {"error", message}});
    return login_error_redirect("Sign-in failed: " + message, true, secure);
}

// A claim of another type, null included, counts as absent, so get never throws here. An empty
// string is returned as it is, and callers that need text must test for it.
std::optional<std::string> string_claim(const nlohmann::json& claims, const char* name) {
    const auto it = claims.find(name);
    if (it == claims.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
}

// The most of a provider's `error` and `error_description` kept each.
constexpr std::size_t kMaxProviderErrorBytes = 256;

}  // namespace

http::Response sso_not_configured() {
    return to_response(iam_error(404, "single sign-on is not configured (auth.oidc)"));
}

// Presence decides, not content: an empty refresh_token still counts as one and gets an end time.
// With now_ms 1000 and a lifetime of 30000 ms, token_exp is 31000.
ProviderRefresh provider_refresh(const iam::TokenReply& reply, std::int64_t now_ms) {
    ProviderRefresh out;
    if (!reply.refresh_token) return out;
    out.refresh_token = reply.refresh_token;
    // The same lifetime rule as a later refresh of the session.
    out.token_exp = now_ms + reply.lifetime_ms;
    return out;
}

// The order of the steps is the rule here: the browser is matched before the pending login is used
// up, the claims are checked before one of them is read, and the role is known before a user is
// written. Each failure returns at once through refuse, so no later step runs on half-checked
// data.
http::Response oidc_callback(const ApiSecurity& security, const std::vector<http::Header>& headers,
                             const std::string& request_id, const CallbackQuery& query) {
    const auto& oidc = security.iam->oidc;
    // This answer comes before refuse exists, so it leaves no audit row.
    if (!oidc) return sso_not_configured();
    const iam::AuthConfig& auth = security.iam->auth;
    const iam::OidcConfig& settings = oidc->settings();
    // Worked out once, before the first refusal, so that the cookies of a refusal and of a success
    // carry the same Secure choice.
    const bool secure = signin_secure_flag(auth, oidc_redirect_uri(auth, headers), headers);
    auto refuse = [&](const std::string& actor, const std::string& message) {
        return login_failure_reply(security, request_id, actor, message, secure);
    };
    // The actor of the rows until the id_token has been checked; before that no name in the
    // request is proven.
    const std::string anonymous = "anonymous";

    // A provider error is looked at only when the code or the state is missing. A query with all
    // three goes on as a normal sign-in.
    if (!query.code || !query.state) {
        if (!query.error) return refuse(anonymous, "the login response is incomplete");
        // Anyone can call this with any text, and each call is audited: the
        // row keeps what a provider's error says, not a caller's 64 KiB.
        const auto bounded = [](const std::string& text) {
            // The cut may fall short of 256 bytes to keep a character whole: "a" followed by
            // two-byte letters keeps 1 + 127 * 2 = 255 bytes. The ellipsis is added on top of that
            // and marks text that was shortened.
            const auto kept = core::cut_at_char_boundary(text, kMaxProviderErrorBytes);
            return kept.size() < text.size() ? std::string(kept) + "\u2026" : text;
        };
        std::string message = "the identity provider returned an error: " + bounded(*query.error);
        if (query.error_description) message += " (" + bounded(*query.error_description) + ")";
        return refuse(anonymous, message);
    }
    const auto cookie = cookie_value(headers, kStateCookie);
    // Comes before take_pending_login, so a callback from another browser cannot use up the login
    // that the right one still has to finish.
    if (!cookie || !core::constant_time_equal(*cookie, *query.state))
        return refuse(anonymous, "the login was not started in this browser (state cookie missing); try again");
    // Taking removes the entry, which makes a state good for one callback, even if a later step
    // refuses. An age equal to the limit already counts as expired.
    auto pending = oidc->take_pending_login(*query.state);
    if (!pending || oidc->now_ms() - pending->created_at >= iam::kPendingLoginLifetimeMs)
        return refuse(anonymous, "the login attempt expired or was not started here; try again");

    auto metadata = oidc->discover();
    if (!metadata) return refuse(anonymous, metadata.error().chain());
    // The redirect URI and the verifier come from the pending login, not from this request: the
    // provider compares them with what the login start sent, and the callback's headers could give
    // a different URI.
    auto reply = oidc->request_tokens(**metadata, {{"grant_type", "authorization_code"},
                                                   {"code", *query.code},
                                                   {"redirect_uri", pending->redirect_uri},
                                                   {"code_verifier", pending->code_verifier}});
    if (!reply) return refuse(anonymous, reply.error().chain());
    if (!reply->id_token) return refuse(anonymous, "the provider returned no id_token");
    auto claims = oidc->verify_id_token(*reply->id_token);
    if (!claims) return refuse(anonymous, claims.error().chain());
    // Read after the provider's answers, and used both for the claim check, in seconds, and for
    // the refresh data, in milliseconds.
    const std::int64_t now = oidc->now_ms();
    if (auto checked =
            iam::verify_id_token_claims(*claims, settings.issuer, settings.client_id, pending->nonce, now / 1000);
        !checked)
        return refuse(anonymous, checked.error().chain());
    const ProviderRefresh refresh = provider_refresh(*reply, now);

    const std::string subject = string_claim(*claims, "sub").value_or("");
    // The first non-empty claim wins: an empty name with preferred_username "jdoe" gives "jdoe".
    std::optional<std::string> name;
    for (const char* key : {"name", "preferred_username", "email"}) {
        if (auto value = string_claim(*claims, key); value && !value->empty()) {
            name = std::move(value);
            break;
        }
    }
    const std::optional<std::string> email = string_claim(*claims, "email");
    const std::optional<iam::Role> role = iam::role_from_claims(settings, *claims);
    const bool mfa = iam::amr_has_mfa(settings, *claims);
    const std::string display = name ? *name : email ? *email : subject;

    // From here on the rows name the person. Refusing before the store is touched means an account
    // without a role leaves no user row.
    if (!role) return refuse(display, "your account has no role for this connector (role claim / role_map)");
    const auto& store = security.iam->stores.store;
    if (!store) return refuse(display, "internal error");
    // Written before the disabled and MFA checks, because the disabled flag and the role override
    // live in the stored user. Those later refusals therefore leave a user row behind.
    auto user = store->upsert_login_user(subject, email, name, *role);
    if (!user) return refuse(display, user.error().message);
    if (user->disabled) return refuse(display, "this account is disabled");
    // An override set on the user replaces the role from the claims, and the MFA rule looks at the
    // result: a viewer overridden to admin needs MFA too.
    const iam::Role effective = user->role_override.value_or(*role);
    if (effective == iam::Role::Admin && settings.require_mfa_for_admin && !mfa)
        return refuse(display,
                      "administrators must sign in with multi-factor authentication (the identity provider did not "
                      "report it)");
    // Compared before multiplying, so the product cannot overflow: more than 9223372036854775
    // seconds becomes the largest 64-bit value.
    const auto ttl_ms = auth.session_ttl_secs > static_cast<std::uint64_t>(kMaxI64 / 1000)
                            ? kMaxI64
                            : static_cast<std::int64_t>(auth.session_ttl_secs) * 1000;
    auto session = store->create_session(user->id, ttl_ms, refresh.token_exp, refresh.refresh_token, mfa);
    if (!session) return refuse(display, "could not create the session");

    // Only after the session exists, so an "ok" row stands for a sign-in that worked. The role in
    // it is the effective one.
    record_login(security, request_id, display, "ok",
                 nlohmann::json{{"via", "oidc"}, {"role", std::string(effective.as_str())}, {"mfa", mfa}});
    http::Response out = redirect_no_store(pending->return_to);
    out.add_header("set-cookie",
                   cookie_header(kSessionCookie, session->id, "/", session_max_age(auth.session_ttl_secs), secure));
    // The state cookie has done its work. A browser drops it only if the path matches the one it
    // was set with.
    out.add_header("set-cookie", cookie_header(kStateCookie, "", kStateCookiePath, 0, secure));
    return out;
}

}  // namespace kelm::api::routes
