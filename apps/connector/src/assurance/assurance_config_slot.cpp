/*
 * Keeps one optional configuration behind a shared mutex: a writer replaces it under the exclusive
 * lock, and readers copy it out under a shared one, so no reference into the slot escapes.
 */
#include "assurance/assurance_config_slot.hpp"

#include <mutex>
#include <shared_mutex>

namespace kelm::assurance {

namespace {
std::shared_mutex config_slot_mu;
std::optional<AssuranceConfig> config_slot_value;
}  // namespace

void set_assurance_config(std::optional<AssuranceConfig> config) {
    std::unique_lock lock(config_slot_mu);
    config_slot_value = std::move(config);
}

AssuranceConfig current_assurance_config() {
    std::shared_lock lock(config_slot_mu);
    return config_slot_value.value_or(AssuranceConfig{});
}

}  // namespace kelm::assurance
