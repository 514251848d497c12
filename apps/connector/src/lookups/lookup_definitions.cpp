/*
 * Presents the lookup store as the schema store that version snapshots work with, by translating
 * table records to schemas on reading and handing a schema's fields to the store on writing. It
 * keeps no state besides the shared store, so each call reads or writes the tables as they are
 * then.
 */
#include "lookups/lookup_definitions.hpp"

#include <utility>

namespace kelm::lookups {
namespace {

release::LookupSchema schema_of(LookupTableInfo info) {
    return release::LookupSchema{std::move(info.name), info.kind, std::move(info.description), std::move(info.owner),
                                 std::move(info.columns)};
}

}  // namespace

Result<std::vector<release::LookupSchema>> LookupDefinitions::schemas() const {
    auto tables = store_->list_tables();
    if (!tables) return std::unexpected(std::move(tables.error()));
    std::vector<release::LookupSchema> out;
    out.reserve(tables->size());
    for (auto& info : *tables) out.push_back(schema_of(std::move(info)));
    return out;
}

Result<std::optional<release::LookupSchema>> LookupDefinitions::find(std::string_view name) const {
    auto info = store_->table_info(name);
    if (!info) return std::unexpected(std::move(info.error()));
    // A missing table is an empty optional, not an error; an error means that the read itself
    // failed.
    if (!*info) return std::optional<release::LookupSchema>();
    return std::optional<release::LookupSchema>(schema_of(std::move(**info)));
}

Result<void> LookupDefinitions::upsert(const release::LookupSchema& schema) {
    auto stored = store_->upsert_table(schema.name, schema.kind, schema.description, schema.owner, schema.columns);
    // The store's write error is reduced to the plain Error this interface answers.
    if (!stored) return std::unexpected(Error(std::move(stored.error())));
    return {};
}

}  // namespace kelm::lookups
