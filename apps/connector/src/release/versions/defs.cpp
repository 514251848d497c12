/*
 * Snapshots an instance's event types, lookup schemas and apps document, turns such a snapshot
 * into JSON text and back, and applies it to the stores of an instance. Applying runs in two
 * passes: the first checks the snapshot against the stores, the second writes types, then tables,
 * then the apps document. It can hand its caller the apps document it replaced, which restoring
 * later writes back. Apart from that, a process-wide slot guarded by one mutex holds a shared apps
 * store.
 */
#include "release/versions/defs.hpp"

#include <algorithm>
#include <mutex>

#include <fmt/format.h>

namespace kelm::release::versions {
namespace {

// Lookup tables are named like SQL identifiers that need no quoting.
bool is_lookup_table_name(std::string_view name) {
    if (name.empty() || name.size() > 63) return false;
    const auto lower_or_digit = [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); };
    // The first character may be a digit but not '_' or '-': `9-shift_codes` passes, `_shifts`
    // does not. Reading front() relies on the empty check above.
    if (!lower_or_digit(name.front())) return false;
    for (const char c : name)
        if (!lower_or_digit(c) && c != '_' && c != '-') return false;
    return true;
}

std::mutex& apps_definitions_mutex() {
    static std::mutex mu;
    return mu;
}

// Returns a reference to the shared slot itself, so the caller must hold the mutex above for as
// long as it uses it.
std::shared_ptr<AppsDocumentStore>& apps_definitions_slot() {
    static std::shared_ptr<AppsDocumentStore> store;
    return store;
}

}  // namespace

void set_apps_definitions(std::shared_ptr<AppsDocumentStore> store) {
    std::lock_guard lock(apps_definitions_mutex());
    apps_definitions_slot() = std::move(store);
}

// Hands out a copy of the pointer, so the caller's store stays alive after the lock is released,
// even when another one is set meanwhile. The result is null until a store is set.
std::shared_ptr<AppsDocumentStore> apps_definitions() {
    std::lock_guard lock(apps_definitions_mutex());
    return apps_definitions_slot();
}

std::string defs_json_text(const Defs& defs) {
    return core::write_json_text(defs);
}

Result<Defs> read_defs(std::string_view text) {
    // The store's own column: an event type's schema or an app as deep as
    // the API takes sits a few levels deeper here.
    return core::read_stored_json_text<Defs>(text);
}

Defs collect_definitions(const DefinitionStores& stores) {
    Defs defs;
    if (stores.events != nullptr) {
        defs.catalogue = stores.events->user_types();
        // Sorted by name so that the snapshot does not depend on the order the store lists in. The
        // comparison is by bytes: `B.type` comes before `a.type`.
        std::stable_sort(defs.catalogue.begin(), defs.catalogue.end(),
                         [](const EventType& a, const EventType& b) { return a.name < b.name; });
    }
    if (stores.lookups != nullptr) {
        if (auto schemas = stores.lookups->schemas()) {
            defs.lookups = std::move(*schemas);
            std::stable_sort(defs.lookups.begin(), defs.lookups.end(),
                             [](const LookupSchema& a, const LookupSchema& b) { return a.name < b.name; });
        }
    }
    if (stores.apps != nullptr) defs.apps = apps_in_snapshot(stores.apps->document());
    return defs;
}

std::optional<nlohmann::json> apps_in_snapshot(const nlohmann::json& apps_document) {
    if (!apps_document.is_object()) return std::nullopt;
    const auto apps = apps_document.find("apps");
    if (apps == apps_document.end() || !apps->is_object() || apps->empty()) return std::nullopt;
    return apps_document;
}

Result<void> apply_definitions(const Defs& defs, const DefinitionStores& stores, ReplacedDefinitions* replaced) {
    // Everything is checked before anything changes: a definition that
    // cannot be applied refuses the whole snapshot.
    for (const auto& type : defs.catalogue) {
        // Tested inside the loop, so a snapshot without event types needs no catalogue.
        if (stores.events == nullptr)
            return fail(fmt::format("event type '{}': this instance has no event catalogue", type.name));
        if (auto checked = stores.events->check(type); !checked)
            return fail(fmt::format("event type '{}': {}", type.name, checked.error().message));
    }
    // Each schema's name is checked before its table is looked up.
    for (const auto& schema : defs.lookups) {
        if (!is_lookup_table_name(schema.name))
            return fail(fmt::format("lookup table '{}': invalid name", schema.name));
        if (stores.lookups == nullptr)
            return fail(fmt::format("lookup table '{}': this instance has no lookup store", schema.name));
        auto held = stores.lookups->find(schema.name);
        if (!held) return fail(std::move(held.error()));
        if (*held && (*held)->kind != schema.kind)
            return fail(
                fmt::format("lookup table '{}' exists with a different kind; it cannot be replaced", schema.name));
    }
    if (defs.apps && stores.apps == nullptr) return fail("apps: this instance has no apps store");

    for (const auto& type : defs.catalogue) {
        // No null test is needed here: with a type in the list and no catalogue, the first pass
        // has already returned.
        if (const auto held = stores.events->find(type.name); held && same_event_type(*held, type)) continue;
        if (auto registered = stores.events->register_type(type); !registered)
            return fail(fmt::format("event type '{}': {}", type.name, registered.error().message));
    }
    for (const auto& schema : defs.lookups) {
        // Read again because the first pass keeps nothing; a table named twice is merged with what
        // the store holds after the first entry.
        auto held = stores.lookups->find(schema.name);
        if (!held) return fail(std::move(held.error()));
        LookupSchema wanted = schema;
        if (*held) {
            // Columns are never dropped: those the schema does not name
            // follow its own, in their order.
            for (const auto& column : (*held)->columns)
                if (std::find(wanted.columns.begin(), wanted.columns.end(), column) == wanted.columns.end())
                    wanted.columns.push_back(column);
            // Compared after the merge: a table holding x and y, given a schema with x alone,
            // comes out as x, y again and is skipped. The kind is left out because the first pass
            // refused a different one.
            if ((*held)->description == wanted.description && (*held)->owner == wanted.owner &&
                (*held)->columns == wanted.columns)
                continue;
        }
        if (auto stored = stores.lookups->upsert(wanted); !stored)
            return fail(fmt::format("lookup table '{}': {}", schema.name, stored.error().message));
    }
    if (defs.apps) {
        // What was there and what went in, both read in the hold of the
        // write: an edit saved just before or after is neither.
        auto written = stores.apps->replace(*defs.apps, std::nullopt);
        if (!written) return fail("apps: " + written.error().message);
        if (replaced && *written) {
            replaced->apps = std::move((*written)->before);
            replaced->apps_written = std::move((*written)->written);
        }
    }
    return {};
}

Result<void> restore_definitions(const ReplacedDefinitions& replaced, AppsDocumentStore* apps) {
    if (!replaced.apps) return {};
    if (apps == nullptr) return fail("apps: this instance has no apps store");
    // Passing the document the apply wrote makes the write conditional; an empty result means the
    // store held something else by now.
    auto written = apps->replace(*replaced.apps, replaced.apps_written);
    if (!written) return fail("apps: " + written.error().message);
    if (!*written) return fail("apps: edited since the refused version was applied; left as they are now");
    return {};
}

}  // namespace kelm::release::versions

namespace kelm::core {

// The header declares these two as extern templates, so other sources that use them link to the
// copies built here.
template Result<release::versions::Defs> read_value<release::versions::Defs>(ValueSource&, NullPolicy);
template void write_value<release::versions::Defs>(JsonWriter&, const release::versions::Defs&);

}  // namespace kelm::core
