#include "iam/session/session_resolve.hpp"

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include <mutex>

#include "core/hash.hpp"
#include "core/instant.hpp"
#include "core/module_logger.hpp"

namespace kelm::iam {
namespace {

std::int64_t now_of(const MillisClock& clock) {
    return clock ? clock() : core::Instant::now().unix_millis();
}

std::optional<IamStore::SessionUser> read_session(IamState& state, const std::string& id_hash) {
    auto row = state.stores.store->session_user(id_hash);
    if (!row) return std::nullopt;
    return std::move(*row);
}

bool refresh_due(const SessionRecord& session, std::int64_t now) {
    return session.refresh_token && session.token_exp && *session.token_exp <= now;
}

// What a successful refresh writes back.
struct Refreshed {
    std::int64_t token_exp = 0;
    std::optional<std::string> refresh_token;
    bool mfa = false;
    std::optional<Role> role;
};

// Renews the provider's tokens with the session's refresh token and checks
// what the provider now says about the user.
Result<Refreshed> refresh_with_provider(IamState& state, const IamStore::SessionUser& row, const MillisClock& clock) {
    const SessionRecord& session = row.session;
    OidcClient& client = *state.oidc;
    const auto& settings = *state.auth.oidc;
    auto metadata = client.discover();
    if (!metadata) return fail(std::move(metadata.error()));
    auto reply =
        client.request_tokens(**metadata, {{"grant_type", "refresh_token"}, {"refresh_token", *session.refresh_token}});
    if (!reply) return fail(std::move(reply.error()));

    Refreshed out;
    out.mfa = session.mfa;
    if (reply->id_token) {
        auto claims = client.verify_id_token(*reply->id_token);
        if (!claims) return fail(std::move(claims.error()));
        if (auto ok = verify_id_token_claims(*claims, client.settings().issuer, client.settings().client_id,
                                             std::nullopt, now_of(clock) / 1000);
            !ok) {
            return fail(std::move(ok.error()));
        }
        // A refreshed token speaks for the session's own person or for nobody:
        // another subject's roles never reach this session.
        if (const auto sub = claims->find("sub"); sub == claims->end() || *sub != row.user.subject) {
            return fail("the provider's id_token names another subject");
        }
        out.role = role_from_claims(settings, *claims);
        if (!out.role) return fail("the provider no longer grants a role");
        out.mfa = amr_has_mfa(settings, *claims);
    }
    out.token_exp = now_of(clock) + reply->lifetime_ms;
    out.refresh_token = std::move(reply->refresh_token);
    return out;
}

enum class RefreshOutcome { Current, Refused };

// The refresh under the process-wide lock, after a second read: a request
// that waited while another refreshed the same session finds it current.
RefreshOutcome refresh_session_locked(IamState& state, const std::string& id_hash, std::int64_t now,
                                      const MillisClock& clock) {
    std::lock_guard lock(state.refresh_mu);
    const auto again = read_session(state, id_hash);
    if (!again) return RefreshOutcome::Refused;
    const SessionRecord& session = again->session;
    if (!session.token_exp || *session.token_exp > now) return RefreshOutcome::Current;
    if (!state.auth.oidc || !state.oidc || !session.refresh_token) return RefreshOutcome::Refused;

    auto refreshed = refresh_with_provider(state, *again, clock);
    if (!refreshed) {
        core::module_logger("kelm_loom::iam")
            ->info("OIDC refresh failed, ending the session: {}", refreshed.error().chain());
        end_session(state, id_hash);
        return RefreshOutcome::Refused;
    }
    // A failed write leaves the old values; the next request refreshes again.
    (void)state.stores.store->refresh_session(id_hash, session.user_id, refreshed->token_exp,
                                              std::move(refreshed->refresh_token), refreshed->mfa, refreshed->role);
    return RefreshOutcome::Current;
}

Identity identity_of(const IamState& state, const IamStore::SessionUser& row) {
    const IamUser& user = row.user;
    Identity id;
    id.kind = Identity::Kind::User;
    id.account = user.id;
    if (user.name && !user.name->empty())
        id.name = *user.name;
    else if (user.email && !user.email->empty())
        id.name = *user.email;
    else
        id.name = user.subject;
    id.email = user.email;
    id.role = user.effective_role();
    // An administrator who signed in without a second factor acts as editor.
    if (state.auth.oidc && state.auth.oidc->require_mfa_for_admin && id.role == Role::Admin && !row.session.mfa)
        id.role = Role::Editor;
    id.csrf = row.session.csrf;
    id.session_expires_at = row.session.expires_at;
    id.mfa = row.session.mfa;
    return id;
}

}  // namespace

void end_session(IamState& state, const std::string& id_hash) {
    if (!state.stores.store) return;
    (void)state.stores.store->delete_session(id_hash);
}

SessionCheck check_session(IamState& state, std::string_view cookie_value, SessionRefresh refresh,
                           const MillisClock& clock) {
    if (!state.stores.store) return {};
    const std::string id_hash = core::sha256_hex(cookie_value);
    const auto first = read_session(state, id_hash);
    if (!first) return {};
    const std::int64_t now = now_of(clock);
    if (first->session.expires_at <= now || first->user.disabled) {
        end_session(state, id_hash);
        return {};
    }
    // A session that signed in with a refresh token is checked with the
    // provider when its tokens expire. Without a master key that token lives
    // in memory only: after a restart it is gone, and the session, which
    // could no longer be checked, ends (the user signs in again) rather than
    // run unchecked to its end.
    if (first->session.token_exp && *first->session.token_exp <= now && !first->session.refresh_token) {
        end_session(state, id_hash);
        return {};
    }
    if (refresh_due(first->session, now)) {
        if (refresh == SessionRefresh::Deferred) return {std::nullopt, true};
        if (refresh_session_locked(state, id_hash, now, clock) == RefreshOutcome::Refused) return {};
    }
    const auto last = read_session(state, id_hash);
    if (!last || last->user.disabled) return {};
    return {identity_of(state, *last)};
}

std::optional<Identity> resolve_session(IamState& state, std::string_view cookie_value, const MillisClock& clock) {
    return check_session(state, cookie_value, SessionRefresh::Allowed, clock).identity;
}

}  // namespace kelm::iam
