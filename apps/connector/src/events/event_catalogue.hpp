// The catalogue of business-event types as the nodes see it: look a type up
// by name and check a value against its schema. The process-wide catalogue
// sits in a slot; a reader that finds it empty gets the built-in types only.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/store_slot.hpp"

namespace kelm::events {

// One business-event type: its name and the JSON Schema of its `data`.
struct EventType {
    std::string name;
    nlohmann::json schema;
    bool operator==(const EventType&) const = default;
};

// One broken schema rule: the JSON Pointer of the failing place inside the
// checked value (empty for the value itself) and the validator's words.
struct EventDataProblem {
    std::string path;
    std::string message;
    bool operator==(const EventDataProblem&) const = default;
};

// At most this many problems come back from one check.
inline constexpr std::size_t kMaxEventDataProblems = 20;

class EventCatalogue {
public:
    virtual ~EventCatalogue() = default;
    // The type of exactly that name, shared, or null. A holder keeps its
    // copy intact while the catalogue changes.
    virtual std::shared_ptr<const EventType> get(std::string_view name) const = 0;
    // `value` against the type's schema: at most kMaxEventDataProblems
    // problems, in the validator's order; none when it matches.
    virtual std::vector<EventDataProblem> validate_event_data(const EventType& type,
                                                              const nlohmann::json& value) const = 0;
};

// A catalogue held in memory, keyed by name, behind a read-write lock. It
// knows no schema language: its check answers what the installed checker
// says, and with none installed it refuses every value, so nothing passes
// unchecked.
class MemoryEventCatalogue : public EventCatalogue {
public:
    using Checker = std::function<std::vector<EventDataProblem>(const EventType&, const nlohmann::json&)>;

    explicit MemoryEventCatalogue(std::vector<EventType> types = {}, Checker checker = {});

    std::shared_ptr<const EventType> get(std::string_view name) const override;
    std::vector<EventDataProblem> validate_event_data(const EventType& type,
                                                      const nlohmann::json& value) const override;
    // Adds the type or replaces the one of its name.
    void put(EventType type);

private:
    mutable std::shared_mutex mu_;
    std::map<std::string, std::shared_ptr<const EventType>, std::less<>> types_;
    Checker checker_;
};

// The built-in event types (none yet).
std::vector<EventType> default_event_types();

// The process-wide catalogue; empty, it is filled with the built-in types.
core::StoreSlot<EventCatalogue>& event_catalogue_slot();
std::shared_ptr<EventCatalogue> event_catalogue();

}  // namespace kelm::events
