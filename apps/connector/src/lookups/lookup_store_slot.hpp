// The process-wide lookup store. Start-up fills the slot with the store of
// `lookups.db`; a reader that finds it empty gets a private in-memory store,
// which then stays.
#pragma once

#include <memory>

#include "core/store_slot.hpp"
#include "lookups/lookup_store.hpp"

namespace kelm::lookups {

core::StoreSlot<LookupStore>& lookup_store_slot();
std::shared_ptr<LookupStore> lookup_store();

}  // namespace kelm::lookups
