// The tokens of outbound authentication, shared by every http and soap node
// of one engine so that nodes with identical token settings share a token.
// The environment creates it empty; authentication fills it.
#pragma once

#include <cstddef>
#include <map>
#include <memory>
#include <mutex>
#include <string>

namespace kelm::pipeline::node_env {

// One key's token and the lock held across its fetch; defined with the
// authentication that fills it.
struct TokenSlot;

class TokenCache {
public:
    // Slots held; entries are never removed while the environment lives.
    std::size_t size() const {
        std::lock_guard lock(mutex_);
        return slots_.size();
    }

private:
    // Held only to look up or insert, never across a wait.
    mutable std::mutex mutex_;
    std::map<std::string, std::shared_ptr<TokenSlot>> slots_;
};

}  // namespace kelm::pipeline::node_env
