#include "events/event_catalogue.hpp"

#include <fmt/format.h>

#include <mutex>
#include <utility>

namespace kelm::events {

MemoryEventCatalogue::MemoryEventCatalogue(std::vector<EventType> types, Checker checker)
    : checker_(std::move(checker)) {
    for (auto& type : types) {
        auto name = type.name;
        types_.insert_or_assign(std::move(name), std::make_shared<const EventType>(std::move(type)));
    }
}

std::shared_ptr<const EventType> MemoryEventCatalogue::get(std::string_view name) const {
    std::shared_lock lock(mu_);
    auto it = types_.find(name);
    return it == types_.end() ? nullptr : it->second;
}

std::vector<EventDataProblem> MemoryEventCatalogue::validate_event_data(const EventType& type,
                                                                        const nlohmann::json& value) const {
    if (!checker_)
        return {{"", fmt::format("event type '{}' cannot be checked: no schema validator is available", type.name)}};
    auto problems = checker_(type, value);
    if (problems.size() > kMaxEventDataProblems) problems.resize(kMaxEventDataProblems);
    return problems;
}

void MemoryEventCatalogue::put(EventType type) {
    auto name = type.name;
    auto shared = std::make_shared<const EventType>(std::move(type));
    std::unique_lock lock(mu_);
    types_.insert_or_assign(std::move(name), std::move(shared));
}

std::vector<EventType> default_event_types() {
    return {};
}

core::StoreSlot<EventCatalogue>& event_catalogue_slot() {
    static core::StoreSlot<EventCatalogue> slot([]() -> Result<std::shared_ptr<EventCatalogue>> {
        return std::make_shared<MemoryEventCatalogue>(default_event_types());
    });
    return slot;
}

std::shared_ptr<EventCatalogue> event_catalogue() {
    // The in-memory fallback cannot fail.
    return *event_catalogue_slot().get();
}

}  // namespace kelm::events
