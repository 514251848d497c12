// The history of business events as the sink node writes it. The
// process-wide store sits in a slot; a reader that finds it empty gets an
// in-memory store for the rest of the run.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/error.hpp"
#include "core/store_slot.hpp"
#include "events/business_event.hpp"

namespace kelm::events {

enum class InsertOutcome : std::uint8_t {
    stored,          // a new event
    already_stored,  // an event with the same id is kept unchanged
};

class EventStore {
public:
    virtual ~EventStore() = default;
    // Blocking: run it on the pool for blocking work.
    virtual Result<InsertOutcome> insert(const BusinessEvent& event) = 0;
};

// Events kept in memory, in insertion order, one per event id.
class MemoryEventStore : public EventStore {
public:
    Result<InsertOutcome> insert(const BusinessEvent& event) override;
    // A copy of the stored events, oldest first.
    std::vector<BusinessEvent> events() const;

private:
    mutable std::mutex mu_;
    std::vector<BusinessEvent> events_;
    std::map<std::string, std::size_t, std::less<>> by_id_;
};

core::StoreSlot<EventStore>& event_store_slot();
// The process-wide store; an empty slot first gets a MemoryEventStore.
std::shared_ptr<EventStore> event_store();

}  // namespace kelm::events
