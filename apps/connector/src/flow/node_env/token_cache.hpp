// The tokens of outbound authentication, shared by every http and soap node
// of one engine so that nodes with identical token settings share a token.
// The environment creates it empty; authentication fills it.
#pragma once

#include <chrono>
#include <cstddef>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "flow/node_env/async_semaphore.hpp"

namespace kelm::pipeline::node_env {

// A bearer token as cached: its expiry already has the safety margin taken off.
struct CachedToken {
    std::string access_token;
    std::optional<std::string> refresh_token;
    std::chrono::steady_clock::time_point expires_at;
};

// One key's token. `lock` is a fair one-permit semaphore held across a whole
// fetch, so at most one fetch per key is in flight; `token` is read and
// written only by the permit's holder.
struct TokenSlot {
    AsyncSemaphore lock{1};
    std::optional<CachedToken> token;
};

class TokenCache {
public:
    // The slot of `key`, created empty on first use.
    std::shared_ptr<TokenSlot> entry(const std::string& key) const {
        std::lock_guard lock(mutex_);
        auto& slot = slots_[key];
        if (!slot) slot = std::make_shared<TokenSlot>();
        return slot;
    }

    // Slots held; entries are never removed while the environment lives.
    std::size_t size() const {
        std::lock_guard lock(mutex_);
        return slots_.size();
    }

private:
    // Held only to look up or insert, never across a wait.
    mutable std::mutex mutex_;
    mutable std::map<std::string, std::shared_ptr<TokenSlot>> slots_;
};

}  // namespace kelm::pipeline::node_env
