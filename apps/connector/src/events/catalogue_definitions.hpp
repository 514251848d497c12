// The event catalogue as the version snapshot reads and changes it: what a
// recorded version carries of the catalogue, and how a rollback, a promotion
// or an import puts it back.
#pragma once

#include <memory>

#include "events/event_catalogue.hpp"
#include "release/versions/definition_stores.hpp"

namespace kelm::events {

class CatalogueDefinitions final : public release::versions::EventTypeStore {
public:
    explicit CatalogueDefinitions(std::shared_ptr<EventCatalogue> catalogue) : catalogue_(std::move(catalogue)) {}

    // Entries of origin custom or override, in name order.
    std::vector<release::EventType> user_types() const override;
    std::optional<release::EventType> find(std::string_view name) const override;
    Result<void> check(const release::EventType& type) const override;
    Result<void> register_type(release::EventType type) override;

private:
    std::shared_ptr<EventCatalogue> catalogue_;
};

}  // namespace kelm::events
