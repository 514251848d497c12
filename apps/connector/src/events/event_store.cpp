#include "events/event_store.hpp"

#include <utility>

namespace kelm::events {

Result<InsertOutcome> MemoryEventStore::insert(const BusinessEvent& event) {
    std::lock_guard lock(mu_);
    if (by_id_.contains(event.event_id)) return InsertOutcome::already_stored;
    by_id_.emplace(event.event_id, events_.size());
    events_.push_back(event);
    return InsertOutcome::stored;
}

std::vector<BusinessEvent> MemoryEventStore::events() const {
    std::lock_guard lock(mu_);
    return events_;
}

core::StoreSlot<EventStore>& event_store_slot() {
    static core::StoreSlot<EventStore> slot(
        []() -> Result<std::shared_ptr<EventStore>> { return std::make_shared<MemoryEventStore>(); });
    return slot;
}

std::shared_ptr<EventStore> event_store() {
    return *event_store_slot().get();
}

}  // namespace kelm::events
