/*
 * Keeps a locked set of letter ids in which a successful insert is the claim and the claim's
 * destructor is the erase.
 */
#include "engine/dead_letters/replay_claims.hpp"

namespace kelm::pipeline::dead_letters {

ReplayClaims::Claim::Claim(Claim&& other) noexcept : owner_(std::move(other.owner_)), id_(other.id_) {}

ReplayClaims::Claim& ReplayClaims::Claim::operator=(Claim&& other) noexcept {
    if (this != &other) {
        release();
        owner_ = std::move(other.owner_);
        id_ = other.id_;
    }
    return *this;
}

ReplayClaims::Claim::~Claim() {
    release();
}

void ReplayClaims::Claim::release() {
    // Clearing owner_ first makes a second release do nothing; the temporary pointer keeps the set
    // alive through the call.
    if (owner_) std::exchange(owner_, nullptr)->release(id_);
}

std::shared_ptr<ReplayClaims> ReplayClaims::create() {
    return std::shared_ptr<ReplayClaims>(new ReplayClaims());
}

std::optional<ReplayClaims::Claim> ReplayClaims::try_claim(std::int64_t id) {
    std::lock_guard lock(mu_);
    if (!held_.insert(id).second) return std::nullopt;
    // shared_from_this needs an object owned by a shared_ptr, which create() ensures.
    return Claim(shared_from_this(), id);
}

bool ReplayClaims::held(std::int64_t id) const {
    std::lock_guard lock(mu_);
    return held_.contains(id);
}

void ReplayClaims::release(std::int64_t id) {
    std::lock_guard lock(mu_);
    held_.erase(id);
}

}  // namespace kelm::pipeline::dead_letters
