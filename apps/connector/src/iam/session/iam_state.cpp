/*
 * Holds the two small per-token caches of the identity state, each a map behind its own mutex. One
 * decides whether a token's use is due to be written again; the other remembers a token's makers
 * after the first successful read of the store.
 */
#include "iam/session/iam_state.hpp"

#include "iam/store/token_makers.hpp"

namespace kelm::iam {

namespace {
constexpr std::int64_t kTokenUseWriteIntervalMs = 60'000;
}

bool TokenUseThrottle::should_write(const std::string& token_id, std::int64_t now_ms) {
    std::lock_guard lock(mu_);
    auto [it, inserted] = last_written_.try_emplace(token_id, 0);
    // A new entry starts at 0, so with Unix time the first use is written. After a write at t, a
    // use at t + 59,999 is skipped and one at t + 60,000 is written.
    if (now_ms - it->second < kTokenUseWriteIntervalMs) return false;
    it->second = now_ms;
    return true;
}

std::vector<std::string> TokenMakersCache::of(IamStore& store, const ApiToken& token) {
    {
        std::lock_guard lock(mu_);
        if (const auto it = makers_.find(token.id); it != makers_.end()) return it->second;
    }
    if (token.created_by.empty()) return {};
    // Unread, the maker the token names is still known; the rest is looked
    // for again next time.
    auto tokens = store.list_tokens();
    if (!tokens) return {token.created_by};
    auto makers = token_makers(*tokens, token);
    std::lock_guard lock(mu_);
    // The store was read without the lock, so two threads may both get here; try_emplace keeps the
    // first list and both return it.
    return makers_.try_emplace(token.id, std::move(makers)).first->second;
}

}  // namespace kelm::iam
