// The identity state the API shares for the life of the process: the
// configured API token, the identity stores, the single sign-on client when
// one is configured, the last-use throttle of named tokens and the one lock
// every provider refresh runs under.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "iam/auth_settings.hpp"
#include "iam/oidc/oidc_client.hpp"
#include "iam/store/identity_stores.hpp"

namespace kelm::iam {

// When each named token's use was last written, by token id.
class TokenUseThrottle {
public:
    // Whether a use at `now_ms` should be written; records it when so.
    bool should_write(const std::string& token_id, std::int64_t now_ms);

private:
    std::mutex mu_;
    std::unordered_map<std::string, std::int64_t> last_written_;
};

// The makers of each named token (`token_makers`), by token id, read from
// the store once per token: they never change.
class TokenMakersCache {
public:
    // Only the token's own maker when the store cannot list its tokens;
    // that is not kept.
    std::vector<std::string> of(IamStore& store, const ApiToken& token);

private:
    std::mutex mu_;
    std::unordered_map<std::string, std::vector<std::string>> makers_;
};

struct IamState {
    std::string api_token;  // empty: none configured
    IdentityStores stores;
    iam::AuthConfig auth;
    std::shared_ptr<OidcClient> oidc;  // set when auth.oidc is configured
    TokenUseThrottle token_uses;
    TokenMakersCache token_makers;
    std::mutex refresh_mu;  // held across one whole session refresh
};
using IamStateRef = std::shared_ptr<IamState>;

}  // namespace kelm::iam
