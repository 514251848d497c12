// The instance's stores as a version snapshot sees them. The stores live in
// layers above the version store, so they come in through these interfaces;
// a missing store leaves its part of a snapshot empty and refuses to apply
// one that carries definitions of its kind.
#pragma once

#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/error.hpp"
#include "release/event_type.hpp"
#include "release/shared_entries.hpp"

namespace kelm::release::versions {

// The event catalogue.
class EventTypeStore {
public:
    virtual ~EventTypeStore() = default;
    // The types this instance defines or overrides; shipped ones left out.
    virtual std::vector<EventType> user_types() const = 0;
    // The type of that name as it stands now, shipped ones included.
    virtual std::optional<EventType> find(std::string_view name) const = 0;
    // What registering it would answer for its rules; changes nothing.
    virtual Result<void> check(const EventType& type) const = 0;
    virtual Result<void> register_type(EventType type) = 0;
};

// The lookup tables' definitions; their rows are never part of a snapshot.
class LookupSchemaStore {
public:
    virtual ~LookupSchemaStore() = default;
    // Every table's schema, by name.
    virtual Result<std::vector<LookupSchema>> schemas() const = 0;
    // The table's schema; none when there is no table of that name.
    virtual Result<std::optional<LookupSchema>> find(std::string_view name) const = 0;
    // Creates the table or updates its definition; its rows stay.
    virtual Result<void> upsert(const LookupSchema& schema) = 0;
};

// The apps document (`apps.json`).
class AppsDocumentStore {
public:
    virtual ~AppsDocumentStore() = default;
    // The whole document as a JSON value.
    virtual nlohmann::json document() const = 0;
    // What a replace found in place and wrote.
    struct Replaced {
        nlohmann::json before;
        nlohmann::json written;
    };
    // Checks `document` whole and, only when it passes, makes it the
    // instance's apps document; the error lists every problem. With
    // `expected`, only while the document held is that one, looked at in
    // the same hold as the write (none when it is not): an edit saved in
    // between is never written over.
    virtual Result<std::optional<Replaced>> replace(const nlohmann::json& document,
                                                    const std::optional<nlohmann::json>& expected) = 0;
};

struct DefinitionStores {
    EventTypeStore* events = nullptr;
    LookupSchemaStore* lookups = nullptr;
    AppsDocumentStore* apps = nullptr;
};

// The running instance's apps store as the definitions reach it; start-up
// sets it, and without it a snapshot has no apps part.
void set_apps_definitions(std::shared_ptr<AppsDocumentStore> store);
std::shared_ptr<AppsDocumentStore> apps_definitions();

}  // namespace kelm::release::versions
