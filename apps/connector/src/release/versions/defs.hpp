// The definitions a flow depends on outside its document (event types,
// lookup-table schemas, apps), snapshotted with every recorded version and
// carried by layouts and promotion bundles, and bringing an instance in line
// with such a snapshot.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

// The record readers instantiate with the complete JSON value type.
#include <nlohmann/json.hpp>

#include "core/error.hpp"
#include "core/record.hpp"
#include "release/event_type.hpp"
#include "release/shared_entries.hpp"
#include "release/versions/definition_stores.hpp"

namespace kelm::release::versions {

struct Defs {
    // Event types this instance defines or overrides, by name; shipped
    // defaults are left out.
    std::vector<EventType> catalogue;
    // Every lookup table's schema, by name; rows are left out.
    std::vector<LookupSchema> lookups;
    // The apps document; absent when the instance has no app.
    std::optional<nlohmann::json> apps;
    bool operator==(const Defs&) const = default;
};

// Compact text: `catalogue`, `lookups`, then `apps` only when present.
std::string defs_json_text(const Defs& defs);
// A missing `catalogue` or `lookups` is an empty list, a missing `apps` none.
Result<Defs> read_defs(std::string_view text);

// The snapshot of this instance: its own and overriding event types and
// every lookup table's schema, each by name, and the apps document as
// `apps_in_snapshot` keeps it. A lookup listing that fails gives no
// schemas, unreported.
Defs collect_definitions(const DefinitionStores& stores);

// The apps document as a snapshot holds it: only a document whose `apps`
// object has at least one entry, so an instance whose only app was deleted
// records the same definitions as one that never had apps.
std::optional<nlohmann::json> apps_in_snapshot(const nlohmann::json& apps_document);

// Brings this instance in line with `defs`: every event type and lookup
// schema is checked before anything changes (a bad name, or a table of
// another kind, refuses the whole snapshot), then types are registered and
// tables created or updated. Nothing is deleted: a table keeps the columns
// the schema does not name, and its rows. What is equal is left alone. Last,
// an apps document replaces the instance's whole ("apps: ..." when it does
// not pass; types and tables stay applied). Without an apps store a
// snapshot that carries apps is refused before anything changes, rather
// than dropped unseen. `replaced`, when given, gets the apps document the
// call replaced, for a caller that may have to put it back.
struct ReplacedDefinitions {
    std::optional<nlohmann::json> apps;
    // The document the call wrote in its place.
    std::optional<nlohmann::json> apps_written;
};
Result<void> apply_definitions(const Defs& defs, const DefinitionStores& stores,
                               ReplacedDefinitions* replaced = nullptr);

// Puts back the apps document `apply_definitions` replaced (types and
// tables it added or updated stay: a live flow may use them), unless it was
// changed since the call wrote it: an edit made meanwhile is kept, and the
// error says so.
Result<void> restore_definitions(const ReplacedDefinitions& replaced, AppsDocumentStore* apps);

}  // namespace kelm::release::versions

namespace kelm::core {

template <>
struct RecordInfo<release::versions::Defs> {
    using C = release::versions::Defs;
    static constexpr std::string_view name = "Defs";
    static inline const auto fields =
        FieldList{field("catalogue", &C::catalogue), field("lookups", &C::lookups), field("apps", &C::apps)};
};

extern template Result<release::versions::Defs> read_value<release::versions::Defs>(ValueSource&, NullPolicy);
extern template void write_value<release::versions::Defs>(JsonWriter&, const release::versions::Defs&);

}  // namespace kelm::core
