// The connector's side of OpenID Connect towards one identity provider:
// discovery and key set, both cached for an hour and refreshed on demand,
// id_token signature checks, form requests to the token endpoint, and the
// sign-ins that have been started but not yet come back. Every provider
// request is bounded by a 10 s time-out and never follows a redirect.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/error.hpp"
#include "iam/auth_settings.hpp"
#include "iam/oidc/token_reply.hpp"
#include "iam/store/jwt.hpp"
#include "net/http_client.hpp"

namespace kelm::iam {

struct ProviderMetadata {
    std::string authorization_endpoint;
    std::string token_endpoint;
    std::string jwks_uri;
};

// A sign-in the login start has sent to the provider, keyed by its state.
struct PendingLogin {
    std::string nonce;
    std::string code_verifier;
    std::string return_to;
    std::string redirect_uri;
    std::int64_t created_at = 0;  // Unix ms
    // The address that started it, as the access rules read it ("" when
    // unknown): a full table gives up an entry of the address holding most.
    std::string client;
};

inline constexpr std::int64_t kPendingLoginLifetimeMs = 600'000;
inline constexpr std::size_t kPendingLoginLimit = 2048;

// The URL text of one discovery member: https, or http to a loopback host.
Result<std::string> discovery_url_field(const nlohmann::json& document, std::string_view field);

// "auth (<name>): <setting>: <message>".
std::string auth_setting_error_text(std::string_view name, std::string_view setting, std::string message);

inline constexpr std::int64_t kProviderCacheMaxAgeMs = 3'599'999;
// How long a failed discovery answers in place of another fetch.
inline constexpr std::int64_t kDiscoveryFailureHoldMs = 5'000;
inline constexpr std::int64_t kForcedKeyRefreshGapMs = 29'999;
// The most of a provider's answer (discovery document, key set, token reply)
// that is read; a longer one counts as unreadable.
inline constexpr std::size_t kProviderAnswerMaxBytes = 1024 * 1024;

class OidcClient {
public:
    using FormPairs = std::vector<std::pair<std::string, std::string>>;
    // Unix milliseconds; tests replace it to age the caches.
    using Clock = std::function<std::int64_t()>;

    // Fails with "cannot build the OIDC HTTP client" and the client's error.
    // An unset clock reads the system clock.
    static Result<std::shared_ptr<OidcClient>> create(iam::OidcConfig settings, Clock clock = {});

    const iam::OidcConfig& settings() const { return settings_; }
    std::int64_t now_ms() const { return clock_(); }

    Result<std::shared_ptr<const ProviderMetadata>> discover();
    Result<std::shared_ptr<const std::vector<Jwk>>> signing_keys(bool force);
    // The verified token's claims; the caller checks them afterwards.
    Result<nlohmann::json> verify_id_token(std::string_view id_token);
    // A successful reply's JSON (null when the body was not JSON).
    Result<nlohmann::json> token_request(const ProviderMetadata& metadata, FormPairs form);
    // The token request with its successful reply read once, the one way
    // sign-in and session refresh take tokens from the provider.
    Result<TokenReply> request_tokens(const ProviderMetadata& metadata, FormPairs form);

    // Prunes entries of 600 s or more, evicts the oldest at 2048, inserts
    // the login stamped with the client clock's now.
    void add_pending_login(std::string state, PendingLogin login);
    // Removes and returns the entry (expired or not; the caller judges age).
    std::optional<PendingLogin> take_pending_login(const std::string& state);

private:
    OidcClient(iam::OidcConfig settings, Clock clock, net::HttpClientRef http);

    Result<std::shared_ptr<const ProviderMetadata>> fetch_metadata();
    Result<std::shared_ptr<const std::vector<Jwk>>> fetch_keys();

    iam::OidcConfig settings_;
    Clock clock_;
    net::HttpClientRef http_;

    std::shared_mutex discovery_mu_;
    std::optional<std::pair<std::int64_t, std::shared_ptr<const ProviderMetadata>>> discovery_;
    // A sign-in is public: one fetch of the document at a time, and a failed
    // one answers for `kDiscoveryFailureHoldMs`, so that a provider that
    // does not answer costs one call per stretch, not one per sign-in sent.
    std::mutex discovery_fetch_mu_;
    std::optional<std::pair<std::int64_t, Error>> discovery_failure_;
    std::shared_mutex keys_mu_;
    std::optional<std::pair<std::int64_t, std::shared_ptr<const std::vector<Jwk>>>> keys_;
    std::mutex forced_mu_;
    std::int64_t last_forced_refresh_ = 0;
    // With `pending_mu_` held.
    void forget_pending_client(const std::string& client);
    std::mutex pending_mu_;
    std::map<std::string, PendingLogin> pending_;
    // Entries of `pending_` by the address that started them.
    std::unordered_map<std::string, std::size_t> pending_per_client_;
};

}  // namespace kelm::iam
