// The typed-record layer needs the complete JSON type before its headers.
#include <nlohmann/json.hpp>

#include "ha/ha_settings.hpp"

#include <algorithm>

namespace kelm::ha {

std::uint64_t HaConfig::effective_renew_secs() const {
    if (renew_secs) return *renew_secs;
    return std::max<std::uint64_t>(lease_ttl_secs / 3, 1);
}

}  // namespace kelm::ha
