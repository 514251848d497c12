#include "nodes/http_auth/apply_auth.hpp"

#include <array>
#include <chrono>

#include <fmt/format.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/base64.hpp"
#include "core/hash.hpp"
#include "core/text.hpp"
#include "net/host_allowlist.hpp"
#include "nodes/http_auth/doku_signature.hpp"
#include "nodes/http_auth/login_bearer.hpp"
#include "nodes/http_auth/oauth1.hpp"
#include "nodes/http_auth/request_url.hpp"
#include "flow/node_env/expand_setting_refs.hpp"
#include "flow/node_env/prefetch_secrets.hpp"

namespace kelm::pipeline::http_auth {
namespace {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

constexpr std::string_view kClientCredentialsKind = "oauth2 token";
constexpr std::string_view kJwtKind = "oauth2 jwt-bearer token";

TokenRequest token_request(net::HttpRequest request, std::chrono::milliseconds timeout, std::string_view kind,
                           std::string endpoint, std::vector<std::string> secrets) {
    TokenRequest out;
    out.request = std::move(request);
    out.timeout = timeout;
    out.kind = std::string(kind);
    out.endpoint = std::move(endpoint);
    out.secrets = std::move(secrets);
    return out;
}

std::unexpected<AuthError> final_error(const Error& error) {
    return std::unexpected(AuthError{error.message, false});
}

std::uint64_t unix_seconds_now() {
    const auto since = std::chrono::system_clock::now().time_since_epoch();
    const auto secs = std::chrono::duration_cast<std::chrono::seconds>(since).count();
    return secs < 0 ? 0 : static_cast<std::uint64_t>(secs);
}

JwtClaims jwt_claims(std::string key_id, std::string issuer, std::string audience, std::vector<std::string> scopes,
                     std::uint64_t lifetime_secs) {
    JwtClaims claims;
    claims.key_id = std::move(key_id);
    claims.issuer = std::move(issuer);
    claims.audience = std::move(audience);
    claims.scopes = std::move(scopes);
    claims.issued_at = unix_seconds_now();
    claims.lifetime_secs = lifetime_secs;
    return claims;
}

std::array<std::uint8_t, 16> random_16() {
    const std::string bytes = system_random_bytes(16);
    std::array<std::uint8_t, 16> out{};
    for (std::size_t i = 0; i < out.size(); ++i) out[i] = static_cast<std::uint8_t>(bytes[i]);
    return out;
}

// Outside the coroutines: GCC 12 cannot keep an initializer list in a coroutine frame.
template <class... T>
std::vector<std::string> texts_of(const T&... texts) {
    std::vector<std::string> out;
    (out.emplace_back(texts), ...);
    return out;
}

struct Expander {
    const node_env::HttpEnv& env;
    Result<std::string> operator()(std::string_view text) const {
        return node_env::expand_setting_refs(text, env, kAuthSettingLabel);
    }
};

// Obtains a new token for a slot whose token is missing or expired; `held`
// is what the slot holds (a login may refresh it).
class TokenFetcher {
public:
    virtual ~TokenFetcher() = default;
    virtual asio::awaitable<AuthResult<node_env::CachedToken>> fetch(
        const std::optional<node_env::CachedToken>& held) const = 0;
};

// The slot's permit, or why there is none: the wait was cancelled, or took
// longer than `limit`. Callers that found a failed fetch before them each
// fetch in turn, so without the limit the k-th waiter would end only after
// k time-outs, holding the node's permit for calls all the while.
asio::awaitable<AuthResult<node_env::SemaphorePermit>> slot_permit(node_env::TokenSlot& slot,
                                                                   std::chrono::milliseconds limit) {
    using namespace asio::experimental::awaitable_operators;
    asio::steady_timer timer(co_await asio::this_coro::executor, limit);
    auto first = co_await (slot.lock.acquire() || timer.async_wait(asio::as_tuple(asio::use_awaitable)));
    if (first.index() == 1) {
        if (std::get<0>(std::get<1>(first)) == asio::error::operation_aborted)
            co_return std::unexpected(AuthError{"authentication cancelled", true});
        co_return std::unexpected(
            AuthError{fmt::format("authentication timed out after {}ms waiting for the token", limit.count()), true});
    }
    // A cancelled wait holds no permit, and the slot is its holder's alone.
    auto permit = std::move(std::get<0>(first));
    if (!permit) co_return std::unexpected(AuthError{"authentication cancelled", true});
    co_return permit;
}

// One fetch per key at a time: the slot's fair lock is held across it, so
// waiters find the new token; after a failure the next waiter tries itself,
// within the call's own time.
asio::awaitable<AuthResult<AppliedAuth>> token_flow(const node_env::HttpEnv& env, std::string key,
                                                    std::vector<std::string> secrets, const TokenFetcher& fetcher,
                                                    std::chrono::milliseconds timeout) {
    auto slot = env.token_cache.entry(key);
    auto held = co_await slot_permit(*slot, timeout);
    if (!held) co_return std::unexpected(std::move(held.error()));
    auto permit = std::move(*held);
    if (slot->token && Clock::now() < slot->token->expires_at) {
        std::string token = slot->token->access_token;
        permit.reset();
        co_return bearer_header(std::move(token), std::move(key), false, std::move(secrets));
    }
    auto fetched = co_await fetcher.fetch(slot->token);
    if (!fetched) co_return std::unexpected(std::move(fetched.error()));
    std::string token = fetched->access_token;
    slot->token = std::move(*fetched);
    permit.reset();
    co_return bearer_header(std::move(token), std::move(key), true, std::move(secrets));
}

Result<std::optional<std::string>> expand_optional(const std::optional<std::string>& text,
                                                   const node_env::HttpEnv& env) {
    if (!text || core::is_blank(*text)) return std::optional<std::string>();
    auto expanded = node_env::expand_setting_refs(*text, env, kAuthSettingLabel);
    if (!expanded) return std::unexpected(std::move(expanded.error()));
    return std::optional<std::string>(std::move(*expanded));
}

class ClientCredentialsFetcher : public TokenFetcher {
public:
    const node_env::HttpEnv& env;
    std::chrono::milliseconds timeout;
    std::string token_url, client_id, client_secret;
    std::optional<std::string> scope;
    bool body = false;

    ClientCredentialsFetcher(const node_env::HttpEnv& e, std::chrono::milliseconds t) : env(e), timeout(t) {}

    asio::awaitable<AuthResult<node_env::CachedToken>> fetch(
        const std::optional<node_env::CachedToken>&) const override {
        auto checked = net::check_http_url(env.host_allowlist, token_url);
        if (!checked) co_return final_error(checked.error());
        const std::string label = endpoint_label(checked->url);
        auto secrets = texts_of(client_secret);
        if (!body) secrets.push_back(basic_client_credential(client_id, client_secret));
        auto reply = co_await fetch_token(
            env, token_request(client_credentials_request(checked->url, client_id, client_secret, scope, body), timeout,
                               kClientCredentialsKind, label, std::move(secrets)));
        if (!reply) co_return std::unexpected(std::move(reply.error()));
        co_return parse_token_response(*reply, kClientCredentialsKind, label);
    }
};

// Expands the settings; fails like expand_setting_refs.
Result<ClientCredentialsFetcher> client_credentials_fetcher(const Oauth2ClientCredentials& s,
                                                            const node_env::HttpEnv& env,
                                                            std::chrono::milliseconds timeout) {
    ClientCredentialsFetcher f(env, timeout);
    const Expander expand{env};
    auto token_url = expand(s.token_url);
    if (!token_url) return std::unexpected(token_url.error());
    auto client_id = expand(s.client_id);
    if (!client_id) return std::unexpected(client_id.error());
    auto client_secret = expand(s.client_secret);
    if (!client_secret) return std::unexpected(client_secret.error());
    auto scope = expand_optional(s.scope, env);
    if (!scope) return std::unexpected(scope.error());
    f.token_url = std::move(*token_url);
    f.client_id = std::move(*client_id);
    f.client_secret = std::move(*client_secret);
    f.scope = std::move(*scope);
    f.body = client_auth_is_body(s.client_auth);
    return f;
}

asio::awaitable<AuthResult<AppliedAuth>> client_credentials(const Oauth2ClientCredentials& s,
                                                            const node_env::HttpEnv& env,
                                                            std::chrono::milliseconds timeout) {
    auto fetcher = client_credentials_fetcher(s, env, timeout);
    if (!fetcher) co_return final_error(fetcher.error());
    const std::string key = client_credentials_cache_key(fetcher->token_url, fetcher->client_id, fetcher->scope);
    co_return co_await token_flow(env, key, texts_of(fetcher->client_secret), *fetcher, timeout);
}

class JwtFetcher : public TokenFetcher {
public:
    const node_env::HttpEnv& env;
    std::chrono::milliseconds timeout;
    std::string token_url, client_id, key_id, private_key, audience;
    std::vector<std::string> scopes;
    JwtAlgorithm algorithm = JwtAlgorithm::ps256;
    std::uint64_t lifetime_secs = 300;

    JwtFetcher(const node_env::HttpEnv& e, std::chrono::milliseconds t) : env(e), timeout(t) {}

    asio::awaitable<AuthResult<node_env::CachedToken>> fetch(
        const std::optional<node_env::CachedToken>&) const override {
        auto checked = net::check_http_url(env.host_allowlist, token_url);
        if (!checked) co_return final_error(checked.error());
        // The key is read and the assertion signed only when a token is needed.
        auto signer = JwtSigner::from_pem(algorithm, private_key);
        if (!signer) co_return final_error(signer.error());
        auto assertion = build_jwt_assertion(*signer, jwt_claims(key_id, client_id, audience, scopes, lifetime_secs));
        if (!assertion) co_return final_error(assertion.error());
        const std::string label = endpoint_label(checked->url);
        auto reply = co_await fetch_token(env, token_request(jwt_bearer_request(checked->url, *assertion), timeout,
                                                             kJwtKind, label, texts_of(private_key, *assertion)));
        if (!reply) co_return std::unexpected(std::move(reply.error()));
        co_return parse_token_response(*reply, kJwtKind, label);
    }
};

Result<JwtFetcher> jwt_fetcher(const Oauth2JwtBearer& s, const node_env::HttpEnv& env,
                               std::chrono::milliseconds timeout) {
    JwtFetcher f(env, timeout);
    const Expander expand{env};
    auto token_url = expand(s.token_url);
    if (!token_url) return std::unexpected(token_url.error());
    auto client_id = expand(s.client_id);
    if (!client_id) return std::unexpected(client_id.error());
    auto key_id = expand(s.key_id);
    if (!key_id) return std::unexpected(key_id.error());
    auto private_key = expand(s.private_key);
    if (!private_key) return std::unexpected(private_key.error());
    auto scope = expand_optional(s.scope, env);
    if (!scope) return std::unexpected(scope.error());
    auto audience = expand_optional(s.audience, env);
    if (!audience) return std::unexpected(audience.error());
    f.audience = audience->value_or(*token_url);
    f.token_url = std::move(*token_url);
    f.client_id = std::move(*client_id);
    f.key_id = std::move(*key_id);
    f.private_key = std::move(*private_key);
    f.scopes = split_scopes(*scope);
    f.algorithm = jwt_algorithm_or_default(s.algorithm);
    f.lifetime_secs = s.lifetime_secs.value_or(300);
    return f;
}

asio::awaitable<AuthResult<AppliedAuth>> jwt_bearer(const Oauth2JwtBearer& s, const node_env::HttpEnv& env,
                                                    std::chrono::milliseconds timeout) {
    auto fetcher = jwt_fetcher(s, env, timeout);
    if (!fetcher) co_return final_error(fetcher.error());
    const std::string key =
        jwt_cache_key(fetcher->token_url, fetcher->client_id, fetcher->key_id, fetcher->algorithm, fetcher->scopes);
    co_return co_await token_flow(env, key, texts_of(fetcher->private_key), *fetcher, timeout);
}

class LoginFetcher : public TokenFetcher {
public:
    const node_env::HttpEnv& env;
    std::chrono::milliseconds timeout;
    ResolvedLogin login;

    LoginFetcher(const node_env::HttpEnv& e, std::chrono::milliseconds t, ResolvedLogin l)
        : env(e), timeout(t), login(std::move(l)) {}

    asio::awaitable<AuthResult<node_env::CachedToken>> refresh(const std::string& refresh_token) const {
        auto checked = net::check_http_url(env.host_allowlist, *login.refresh_url);
        if (!checked) co_return final_error(checked.error());
        ResolvedLogin sent = login;
        sent.refresh_url = checked->url;
        auto request = refresh_http_request(sent, refresh_token);
        if (!request) co_return final_error(request.error());
        std::vector<std::string> secrets = login.secrets;
        secrets.push_back(refresh_token);
        const std::string host = endpoint_label(checked->url);
        auto reply =
            co_await fetch_token(env, token_request(std::move(*request), timeout, "token refresh", host, secrets));
        if (!reply) co_return std::unexpected(std::move(reply.error()));
        co_return read_login_token(*reply, login, host, refresh_token);
    }

    asio::awaitable<AuthResult<node_env::CachedToken>> fetch(
        const std::optional<node_env::CachedToken>& held) const override {
        if (held && held->refresh_token && login.refresh_url) {
            // Any failure of the refresh is dropped: the login follows.
            auto refreshed = co_await refresh(*held->refresh_token);
            if (refreshed) co_return refreshed;
        }
        auto checked = net::check_http_url(env.host_allowlist, login.login.url);
        // The refusal quotes the rendered URL, which may hold referenced values.
        if (!checked) co_return std::unexpected(AuthError{mask_value(checked.error().message, login.secrets), false});
        ResolvedLogin sent = login;
        sent.login.url = checked->url;
        auto request = login_http_request(sent);
        if (!request) co_return final_error(request.error());
        const std::string host = endpoint_label(checked->url);
        auto reply =
            co_await fetch_token(env, token_request(std::move(*request), timeout, "login", host, login.secrets));
        if (!reply) co_return std::unexpected(std::move(reply.error()));
        co_return read_login_token(*reply, login, host, std::nullopt);
    }
};

asio::awaitable<AuthResult<AppliedAuth>> login_bearer(const LoginBearer& s, const node_env::HttpEnv& env,
                                                      std::chrono::milliseconds timeout) {
    auto resolved = resolve_login(s, env);
    if (!resolved) co_return final_error(resolved.error());
    const LoginFetcher fetcher(env, timeout, std::move(*resolved));
    co_return co_await token_flow(env, login_cache_key(fetcher.login.login), fetcher.login.secrets, fetcher, timeout);
}

asio::awaitable<AuthResult<AppliedAuth>> ready(AuthResult<AppliedAuth> result) {
    co_return result;
}

// The kinds that sign or carry a credential without fetching anything.
struct PlainKinds {
    const node_env::HttpEnv& env;
    std::string_view method;
    std::string_view url;
    const std::optional<std::string>& body;

    AuthResult<AppliedAuth> operator()(const Bearer& s) const {
        auto token = Expander{env}(s.token);
        if (!token) return final_error(token.error());
        AppliedAuth applied;
        applied.authorization = "Bearer " + *token;
        applied.secrets.push_back(std::move(*token));
        return applied;
    }
    AuthResult<AppliedAuth> operator()(const Basic& s) const {
        const Expander expand{env};
        auto username = expand(s.username);
        if (!username) return final_error(username.error());
        auto password = expand(s.password);
        if (!password) return final_error(password.error());
        AppliedAuth applied;
        // A service that refuses the call may echo the header it was sent.
        std::string credential = core::base64_encode(*username + ":" + *password);
        applied.authorization = "Basic " + credential;
        applied.secrets.push_back(std::move(*password));
        applied.secrets.push_back(std::move(credential));
        return applied;
    }
    AuthResult<AppliedAuth> operator()(const Oauth1Tba& s) const {
        const Expander expand{env};
        std::array<Result<std::string>, 5> v{expand(s.realm), expand(s.consumer_key), expand(s.consumer_secret),
                                             expand(s.token_id), expand(s.token_secret)};
        for (const auto& one : v)
            if (!one) return final_error(one.error());
        const std::string timestamp = std::to_string(unix_seconds_now());
        const std::string nonce = core::hex_encode(system_random_bytes(16));
        auto header = oauth1_tba_header(Oauth1Params{*v[0], *v[1], *v[2], *v[3], *v[4], method, url, timestamp, nonce});
        if (!header) return final_error(header.error());
        AppliedAuth applied;
        applied.authorization = std::move(*header);
        applied.secrets = {*v[2], *v[4]};
        return applied;
    }
    AuthResult<AppliedAuth> operator()(const Doku& s) const {
        const Expander expand{env};
        auto client_id = expand(s.client_id);
        if (!client_id) return final_error(client_id.error());
        auto secret_key = expand(s.secret_key);
        if (!secret_key) return final_error(secret_key.error());
        const std::string request_id = uuid_v4_string(random_16());
        const std::string timestamp = utc_timestamp_text();
        auto headers = doku_headers(*client_id, *secret_key, request_id, timestamp, url, body);
        if (!headers) return final_error(headers.error());
        AppliedAuth applied;
        applied.headers = std::move(*headers);
        applied.secrets.push_back(std::move(*secret_key));
        return applied;
    }
};

}  // namespace

std::string client_credentials_cache_key(std::string_view token_url, std::string_view client_id,
                                         const std::optional<std::string>& scope) {
    std::string key(token_url);
    key += '\n';
    key += client_id;
    key += '\n';
    if (scope) key += *scope;
    return key;
}

std::string jwt_cache_key(std::string_view token_url, std::string_view client_id, std::string_view key_id,
                          JwtAlgorithm algorithm, const std::vector<std::string>& scopes) {
    std::string key = "jwt\n";
    key += token_url;
    key += '\n';
    key += client_id;
    key += '\n';
    key += key_id;
    key += '\n';
    key += jwt_algorithm_name(algorithm);
    key += '\n';
    for (std::size_t i = 0; i < scopes.size(); ++i) {
        if (i > 0) key += ' ';
        key += scopes[i];
    }
    return key;
}

asio::awaitable<AuthResult<AppliedAuth>> apply_auth(std::chrono::milliseconds timeout, const AuthSpec& auth,
                                                    const node_env::HttpEnv& env, std::string_view method,
                                                    std::string_view url, const std::optional<std::string>& body) {
    std::vector<std::string> texts;
    for (const auto& setting : auth.resolve()) texts.emplace_back(setting.value);
    co_await node_env::prefetch_secrets(env, texts);

    co_return co_await std::visit(
        [&](const auto& s) -> asio::awaitable<AuthResult<AppliedAuth>> {
            using T = std::decay_t<decltype(s)>;
            if constexpr (std::is_same_v<T, Oauth2ClientCredentials>) {
                return client_credentials(s, env, timeout);
            } else if constexpr (std::is_same_v<T, Oauth2JwtBearer>) {
                return jwt_bearer(s, env, timeout);
            } else if constexpr (std::is_same_v<T, LoginBearer>) {
                return login_bearer(s, env, timeout);
            } else {
                return ready(PlainKinds{env, method, url, body}(s));
            }
        },
        static_cast<const AuthVariant&>(auth));
}

asio::awaitable<void> forget_token_after_401(const node_env::HttpEnv& env, const TokenUse& used,
                                             std::chrono::milliseconds timeout) {
    if (used.fresh) co_return;
    auto slot = env.token_cache.entry(used.cache_key);
    // Past the wait the token stays; the next call it fails for tries again.
    auto permit = co_await slot_permit(*slot, timeout);
    if (!permit) co_return;
    if (!slot->token || slot->token->access_token != used.token) co_return;
    if (slot->token->refresh_token) {
        slot->token->expires_at = Clock::now();
    } else {
        slot->token.reset();
    }
}

}  // namespace kelm::pipeline::http_auth
