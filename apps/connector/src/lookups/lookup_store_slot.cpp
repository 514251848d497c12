/*
 * Holds the one slot as a function-local static, built on the first call, so static initialisation
 * order cannot matter to callers.
 */
#include "lookups/lookup_store_slot.hpp"

namespace kelm::lookups {

core::StoreSlot<LookupStore>& lookup_store_slot() {
    static core::StoreSlot<LookupStore> slot(
        []() -> Result<std::shared_ptr<LookupStore>> { return LookupStore::open_memory(); });
    return slot;
}

std::shared_ptr<LookupStore> lookup_store() {
    return *lookup_store_slot().get();
}

}  // namespace kelm::lookups
