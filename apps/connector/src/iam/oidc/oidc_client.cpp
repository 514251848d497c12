/*
 * Talks to one identity provider: it fetches and caches the discovery document and the key set,
 * checks id_token signatures, posts token requests and keeps the table of sign-ins in progress. A
 * token check takes its keys from the key cache, which on a miss asks discover() for the key set's
 * address, which in turn may fetch the document. Network calls run with neither cache mutex held,
 * so a fetch does not block readers of the caches. Each cache and the login table has a mutex of
 * its own, and all ages are measured with the one injected clock.
 */
#include "iam/oidc/oidc_client.hpp"

#include <algorithm>
#include <chrono>

#include "core/base64.hpp"
#include "core/json_text_reader.hpp"
#include "iam/oidc/form_encode.hpp"
#include "net/local_http_url.hpp"

namespace kelm::iam {
namespace {

// verify_id_token compares this text with the error message of the signature check to decide on a
// retry, so the two must agree word for word; with any difference a rotated key would no longer
// lead to a forced refresh.
constexpr std::string_view kKeyNotFound = "id_token signing key not found in the provider's JWKS";

std::string without_trailing_slashes(std::string_view text) {
    while (text.ends_with('/')) text.remove_suffix(1);
    return std::string(text);
}

std::int64_t system_now_ms() {
    using namespace std::chrono;
    return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

// libcurl's own words for a request that got no answer.
std::string transport_reason(const net::HttpOutcome& outcome) {
    if (!outcome.detail.empty()) return outcome.detail;
    return std::string(net::transport_failure_text(outcome.failure));
}

bool is_http_error(int status) {
    return status >= 400 && status <= 599;
}

std::string status_error(int status) {
    return "HTTP status " + net::status_text(status);
}

// Sends with the answer limit; an answer past it keeps its status and has
// an empty body.
net::HttpOutcome send_to_provider(const net::HttpClient& http, net::HttpRequest request) {
    request.max_body_bytes = kProviderAnswerMaxBytes;
    return net::oversized_answer_as_empty(http.send(request));
}

// The answer's body as JSON; a body past the limit could not be read.
Result<nlohmann::json> provider_answer_json(const net::HttpOutcome& outcome) {
    if (outcome.body_too_large) return fail(outcome.detail);
    // Callers test outcome.response first; without an answer there would be nothing to dereference
    // here.
    return core::parse_json_text(outcome.response->body);
}

}  // namespace

Result<std::string> discovery_url_field(const nlohmann::json& document, std::string_view field) {
    const auto it = document.is_object() ? document.find(std::string(field)) : document.end();
    // The object test comes first because end() stands both for a missing member and for a
    // document that is not an object; either way the iterator must not be read.
    if (!document.is_object() || it == document.end() || !it->is_string())
        return fail("discovery document has no " + std::string(field));
    const std::string& url = it->get_ref<const std::string&>();
    if (url.starts_with("https://") || net::is_local_http_url(url)) return url;
    return fail("discovery " + std::string(field) + " must be https");
}

OidcClient::OidcClient(iam::OidcConfig settings, Clock clock, net::HttpClientRef http)
    : settings_(std::move(settings)), clock_(std::move(clock)), http_(std::move(http)) {}

Result<std::shared_ptr<OidcClient>> OidcClient::create(iam::OidcConfig settings, Clock clock) {
    net::HttpClientOptions options = net::client_builder();
    options.request_timeout = std::chrono::seconds(10);
    options.follow_redirects = false;
    auto http = net::HttpClient::build(std::move(options));
    if (!http) return fail(Error("cannot build the OIDC HTTP client").caused_by(http.error().chain()));
    if (!clock) clock = system_now_ms;
    return std::shared_ptr<OidcClient>(new OidcClient(std::move(settings), std::move(clock), std::move(*http)));
}

Result<std::shared_ptr<const ProviderMetadata>> OidcClient::discover() {
    // The cached document while it is fresh, else the answer of a fetch that
    // failed a moment ago (a provider that is down for a moment keeps the
    // last good copy in use); nothing when a fetch is due.
    auto known = [this](std::int64_t now) -> std::optional<Result<std::shared_ptr<const ProviderMetadata>>> {
        std::shared_lock lock(discovery_mu_);
        if (discovery_ && now - discovery_->first <= kProviderCacheMaxAgeMs) return discovery_->second;
        // A clock set back counts as past the hold.
        if (discovery_failure_ && now >= discovery_failure_->first &&
            now - discovery_failure_->first < kDiscoveryFailureHoldMs) {
            if (discovery_) return discovery_->second;
            return fail(discovery_failure_->second);
        }
        return std::nullopt;
    };
    if (auto answer = known(clock_())) return std::move(*answer);
    // Held across the network call, so one caller fetches and the rest wait here. discovery_mu_ is
    // taken after it, and that order must stay the same.
    std::lock_guard fetching(discovery_fetch_mu_);
    // Another caller may have fetched while this one waited.
    const std::int64_t now = clock_();
    if (auto answer = known(now)) return std::move(*answer);
    auto fetched = fetch_metadata();
    std::unique_lock lock(discovery_mu_);
    if (fetched) {
        discovery_ = std::pair{now, *fetched};
        discovery_failure_.reset();
        return fetched;
    }
    // Held from when the answer came: a provider that never answers ends the
    // fetch at its time-out, and the callers queued behind it meanwhile are
    // answered by this failure instead of each waiting out a fetch of its own.
    discovery_failure_ = std::pair{clock_(), fetched.error()};
    // However old the last good copy is, it is preferred to the error, and during the hold the
    // next callers get it without a fetch.
    if (discovery_) return discovery_->second;
    return fail(std::move(fetched.error()));
}

Result<std::shared_ptr<const ProviderMetadata>> OidcClient::fetch_metadata() {
    const std::string issuer = without_trailing_slashes(settings_.issuer);
    net::HttpRequest request;
    request.url = issuer + "/.well-known/openid-configuration";
    const net::HttpOutcome outcome = send_to_provider(*http_, std::move(request));
    if (!outcome.response) return fail("cannot reach the identity provider (" + transport_reason(outcome) + ")");
    const net::HttpResponse& response = *outcome.response;
    if (is_http_error(response.status))
        return fail(Error("identity provider discovery failed").caused_by(status_error(response.status)));
    auto document = provider_answer_json(outcome);
    if (!document) return fail(Error("identity provider discovery is not JSON").caused_by(document.error().message));
    std::string found;
    if (document->is_object()) {
        const auto it = document->find("issuer");
        if (it != document->end() && it->is_string()) found = it->get<std::string>();
    }
    found = without_trailing_slashes(found);
    if (found != issuer)
        return fail("provider issuer '" + found + "' does not match the configured issuer '" + issuer + "'");
    auto metadata = std::make_shared<ProviderMetadata>();
    for (auto [field, out] :
         {std::pair{"authorization_endpoint", &metadata->authorization_endpoint},
          std::pair{"token_endpoint", &metadata->token_endpoint}, std::pair{"jwks_uri", &metadata->jwks_uri}}) {
        auto url = discovery_url_field(*document, field);
        if (!url) return fail(std::move(url.error()));
        *out = std::move(*url);
    }
    return std::shared_ptr<const ProviderMetadata>(std::move(metadata));
}

// Unlike discover(), a failed refresh is returned as an error and the old set is not served in its
// place. keys_ stays untouched, so a set that is still fresh goes on serving unforced calls.
Result<std::shared_ptr<const std::vector<Jwk>>> OidcClient::signing_keys(bool force) {
    const std::int64_t now = clock_();
    {
        // Released at the end of this block: taking keys_mu_ exclusively below while still holding
        // it shared would deadlock.
        std::shared_lock lock(keys_mu_);
        if (keys_) {
            bool stale = now - keys_->first > kProviderCacheMaxAgeMs;
            if (force) {
                // One forced fetch per 30 s for the whole process, however
                // many tokens name an unknown key.
                std::lock_guard forced(forced_mu_);
                // Forced refreshes lie at least 30,000 ms apart; one asked for sooner gets the
                // cached set while that is fresh. The time is noted before the fetch, so a failed
                // fetch uses up the turn too.
                if (now - last_forced_refresh_ > kForcedKeyRefreshGapMs) {
                    last_forced_refresh_ = now;
                    stale = true;
                }
            }
            if (!stale) return keys_->second;
        }
    }
    auto fetched = fetch_keys();
    if (!fetched) return fail(std::move(fetched.error()));
    std::unique_lock lock(keys_mu_);
    keys_ = std::pair{now, *fetched};
    return fetched;
}

Result<std::shared_ptr<const std::vector<Jwk>>> OidcClient::fetch_keys() {
    auto metadata = discover();
    if (!metadata) return fail(std::move(metadata.error()));
    net::HttpRequest request;
    request.url = (*metadata)->jwks_uri;
    const net::HttpOutcome outcome = send_to_provider(*http_, std::move(request));
    if (!outcome.response)
        return fail(Error("cannot fetch the provider's signing keys").caused_by(transport_reason(outcome)));
    const net::HttpResponse& response = *outcome.response;
    if (is_http_error(response.status))
        return fail(Error("provider JWKS request failed").caused_by(status_error(response.status)));
    auto document = provider_answer_json(outcome);
    if (!document) return fail(Error("provider JWKS is not JSON").caused_by(document.error().message));
    auto keys = read_jwks(*document);
    if (!keys) return fail(std::move(keys.error()));
    return std::shared_ptr<const std::vector<Jwk>>(std::make_shared<std::vector<Jwk>>(std::move(*keys)));
}

Result<nlohmann::json> OidcClient::verify_id_token(std::string_view id_token) {
    auto keys = signing_keys(false);
    if (!keys) return fail(std::move(keys.error()));
    // The qualified name picks the free function; inside the class the plain name would find this
    // method.
    auto verified = kelm::iam::verify_id_token(id_token, **keys);
    if (verified) return std::move(verified->claims);
    // The provider may have rotated its keys since the cache was filled.
    if (verified.error().message != kKeyNotFound) return fail(std::move(verified.error()));
    // Within 30 s of the last forced fetch this may be the same set again, and the second check
    // then fails as the first did.
    keys = signing_keys(true);
    if (!keys) return fail(std::move(keys.error()));
    verified = kelm::iam::verify_id_token(id_token, **keys);
    if (!verified) return fail(std::move(verified.error()));
    return std::move(verified->claims);
}

Result<nlohmann::json> OidcClient::token_request(const ProviderMetadata& metadata, FormPairs form) {
    net::HttpRequest request;
    request.method = "POST";
    request.url = metadata.token_endpoint;
    if (settings_.client_secret.empty()) {
        form.emplace_back("client_id", settings_.client_id);
    } else if (settings_.token_auth == "post") {
        form.emplace_back("client_id", settings_.client_id);
        form.emplace_back("client_secret", settings_.client_secret);
    } else {
        // Each half is encoded before joining, so a colon inside the id or secret becomes %3A and
        // the one left is the separator: "my app" and "s3:cr&t" give "my+app:s3%3Acr%26t".
        const std::string credentials = form_encode(settings_.client_id) + ":" + form_encode(settings_.client_secret);
        request.headers.emplace_back("Authorization", "Basic " + core::base64_encode(credentials));
    }
    request.headers.emplace_back("Content-Type", "application/x-www-form-urlencoded");
    request.body = form_encode_pairs(form);
    const net::HttpOutcome outcome = send_to_provider(*http_, std::move(request));
    if (!outcome.response)
        return fail(Error("cannot reach the provider's token endpoint").caused_by(transport_reason(outcome)));
    const net::HttpResponse& response = *outcome.response;
    // Parsed before the status is looked at, because a refusal carries its error code in the body.
    // An unreadable body becomes JSON null, which gives "unknown_error" on a refusal and is
    // returned as it is on success.
    auto parsed = provider_answer_json(outcome);
    nlohmann::json body = parsed ? std::move(*parsed) : nlohmann::json();
    if (response.status < 200 || response.status > 299) {
        std::string code = "unknown_error";
        if (body.is_object()) {
            const auto it = body.find("error");
            if (it != body.end() && it->is_string()) code = it->get<std::string>();
        }
        return fail("the identity provider refused the request (" + net::status_text(response.status) + ": " + code +
                    ")");
    }
    return body;
}

Result<TokenReply> OidcClient::request_tokens(const ProviderMetadata& metadata, FormPairs form) {
    auto reply = token_request(metadata, std::move(form));
    if (!reply) return fail(std::move(reply.error()));
    return read_token_reply(*reply);
}

// A count that reaches zero is erased, so pending_per_client_ lists exactly the addresses with an
// entry in pending_. Call it once for each entry removed, while the entry's client string still
// exists.
void OidcClient::forget_pending_client(const std::string& client) {
    const auto it = pending_per_client_.find(client);
    if (it != pending_per_client_.end() && --it->second == 0) pending_per_client_.erase(it);
}

void OidcClient::add_pending_login(std::string state, PendingLogin login) {
    std::lock_guard lock(pending_mu_);
    const std::int64_t now = clock_();
    // An entry is dropped at an age of 600,000 ms and kept at 599,999. erase_if removes it after
    // the predicate returns, so its client can still be read here.
    std::erase_if(pending_, [&](const auto& entry) {
        if (now - entry.second.created_at < kPendingLoginLifetimeMs) return false;
        forget_pending_client(entry.second.client);
        return true;
    });
    // emplace below would leave an existing entry in place, so a repeated state is removed first;
    // doing it before the limit check also spares another entry from eviction.
    if (const auto same = pending_.find(state); same != pending_.end()) {
        forget_pending_client(same->second.client);
        pending_.erase(same);
    }
    if (pending_.size() >= kPendingLoginLimit) {
        // The login start is open to anyone: evicting the oldest of all would
        // let one address flood out everyone's sign-in in progress. The
        // oldest entry of the addresses holding the most goes instead (when
        // every address holds as many, as behind a proxy that is not trusted,
        // the oldest of all).
        std::size_t most = 0;
        for (const auto& [client, count] : pending_per_client_) most = std::max(most, count);
        // With 2,047 entries of one address and one of another, most is 2,047 and the lone entry
        // is passed over. Some entry matches most, so oldest is set after the loop.
        auto oldest = pending_.end();
        for (auto it = pending_.begin(); it != pending_.end(); ++it) {
            if (pending_per_client_.at(it->second.client) != most) continue;
            if (oldest == pending_.end() || it->second.created_at < oldest->second.created_at) oldest = it;
        }
        forget_pending_client(oldest->second.client);
        pending_.erase(oldest);
    }
    login.created_at = now;
    // Counted before the next line moves login.client away.
    ++pending_per_client_[login.client];
    pending_.emplace(std::move(state), std::move(login));
}

std::optional<PendingLogin> OidcClient::take_pending_login(const std::string& state) {
    std::lock_guard lock(pending_mu_);
    // Extracting under the lock makes a state good for one caller: a second call with it finds
    // nothing.
    auto node = pending_.extract(state);
    if (node.empty()) return std::nullopt;
    forget_pending_client(node.mapped().client);
    return std::move(node.mapped());
}

}  // namespace kelm::iam
