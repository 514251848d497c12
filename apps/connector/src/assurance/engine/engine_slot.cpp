/*
 * Keeps one shared engine handle behind a reader-writer lock; a reader leaves with its own copy,
 * so its engine stays alive after the slot is replaced.
 */
#include "assurance/engine/engine_slot.hpp"

#include <mutex>
#include <shared_mutex>

namespace kelm::assurance {

namespace {
std::shared_mutex engine_slot_mu;
std::shared_ptr<AssuranceEngine> engine_slot_value;
}  // namespace

void set_assurance_engine(std::shared_ptr<AssuranceEngine> engine) {
    std::unique_lock lock(engine_slot_mu);
    engine_slot_value = std::move(engine);
}

std::shared_ptr<AssuranceEngine> assurance_engine() {
    std::shared_lock lock(engine_slot_mu);
    return engine_slot_value;
}

}  // namespace kelm::assurance
