/*
 * Passes event-type calls on to the shared catalogue, handing out copies of the stored types and
 * reducing a refused registration to its message.
 */
#include "events/catalogue_definitions.hpp"

namespace kelm::events {

std::vector<release::EventType> CatalogueDefinitions::user_types() const {
    std::vector<release::EventType> out;
    for (const auto& entry : catalogue_->list())
        if (entry->origin != EventTypeOrigin::default_) out.push_back(entry->event_type);
    return out;
}

std::optional<release::EventType> CatalogueDefinitions::find(std::string_view name) const {
    const auto entry = catalogue_->get(name);
    if (!entry) return std::nullopt;
    return entry->event_type;
}

Result<void> CatalogueDefinitions::check(const release::EventType& type) const {
    return catalogue_->check(type);
}

Result<void> CatalogueDefinitions::register_type(release::EventType type) {
    auto entry = catalogue_->register_type(std::move(type));
    // The refusal's kind is dropped here; `taken` cannot occur, since only_if_absent keeps its
    // default of false.
    if (!entry) return fail(std::move(entry.error().message));
    return {};
}

}  // namespace kelm::events
