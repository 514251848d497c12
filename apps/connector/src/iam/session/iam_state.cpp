#include "iam/session/iam_state.hpp"

namespace kelm::iam {

namespace {
constexpr std::int64_t kTokenUseWriteIntervalMs = 60'000;
}

bool TokenUseThrottle::should_write(const std::string& token_id, std::int64_t now_ms) {
    std::lock_guard lock(mu_);
    auto [it, inserted] = last_written_.try_emplace(token_id, 0);
    if (now_ms - it->second < kTokenUseWriteIntervalMs) return false;
    it->second = now_ms;
    return true;
}

}  // namespace kelm::iam
