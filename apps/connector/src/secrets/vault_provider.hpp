// Reads secret values from a Vault or OpenBao key-value (version 2) engine
// over HTTP, with a static token, a token file written by an agent, or an
// AppRole login whose client token is kept and replaced before it expires.
#pragma once

#include <chrono>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "core/error.hpp"
#include "net/http_client.hpp"
#include "secrets/provider_settings.hpp"
#include "secrets/secret_ref.hpp"

namespace kelm::secrets {

// Called with every secret value and token obtained, so that it is masked
// wherever it could be shown. `holder` names what keeps the value ("vault
// token https://vault:8200", "vault:erp#token"): a holder's new value makes
// its previous one unnecessary, so the mask set stays bounded without ever
// dropping a value still in use.
using SecretRegistrar = std::function<void(std::string_view holder, std::string_view value)>;

// The most of a Vault answer (a secret, a login) that is read; a longer one
// counts as unreadable.
inline constexpr std::size_t kVaultAnswerMaxBytes = 1024 * 1024;

class VaultClient final : public SecretProvider {
public:
    using Clock = std::chrono::steady_clock;

    VaultClient(VaultSettings settings, SecretRegistrar registrar,
                std::function<Clock::time_point()> now = &Clock::now);

    // The value of the field the reference names; errors carry their kind
    // in `status` (404 when Vault has no such secret, 500 otherwise).
    Result<std::string> read(const SecretRef& ref, std::string_view reference);
    // The token to send; `force` makes an AppRole login even when a token
    // is held. Errors are always of the kind Other.
    Result<std::string> token(const net::HttpClient& client, bool force);
    Result<std::string> approle_login(const net::HttpClient& client);

    // "{addr}/v1/{mount}/data/{prefix/NAME}", each path segment encoded.
    std::string secret_url(std::string_view name) const;

    Result<std::optional<std::string>> fetch(std::string_view name, const std::optional<std::string>& key,
                                             std::string_view reference) override;

    const VaultSettings& settings() const { return settings_; }

private:
    struct HeldToken {
        std::string token;
        Clock::time_point renew_at;
    };

    Result<net::HttpClientRef> new_client() const;
    std::vector<std::pair<std::string, std::string>> namespace_header() const;

    VaultSettings settings_;
    SecretRegistrar registrar_;
    std::function<Clock::time_point()> now_;
    // Held across the login, so concurrent reads wait for one login and
    // then share its token.
    std::mutex token_mutex_;
    std::optional<HeldToken> held_;
};

// Each byte of `segment` other than ASCII letters, digits and - . _ ~ as
// "%XX" with upper-case hex digits.
std::string encode_path_segment(std::string_view segment);

// The delay before an AppRole token is replaced: 4/5 of a positive whole
// `lease_duration` (at least a second), else an hour.
std::chrono::seconds token_renew_delay(const nlohmann::json& lease_duration);

}  // namespace kelm::secrets
