// The typed-record layer needs the complete JSON type before its headers.
#include <nlohmann/json.hpp>

#include "ha/ha_settings.hpp"

#include <algorithm>

#include "core/steady_after.hpp"

namespace kelm::ha {

std::uint64_t HaConfig::effective_renew_secs() const {
    if (renew_secs) return *renew_secs;
    return std::max<std::uint64_t>(lease_ttl_secs / 3, 1);
}

std::chrono::seconds HaConfig::lease_ttl() const {
    return core::held_seconds(lease_ttl_secs, 2);
}

std::chrono::seconds HaConfig::renew_interval() const {
    const auto ttl = lease_ttl();
    // Below three quarters of the lifetime, as the checks ask of the counts.
    const auto below_fencing =
        std::max<std::chrono::seconds>((ttl * 3 - std::chrono::seconds(1)) / 4, std::chrono::seconds(1));
    return std::min(core::held_seconds(effective_renew_secs()), below_fencing);
}

}  // namespace kelm::ha
