/*
 * Keeps lookup tables in memory, each with its schema and its entries by key, and offers them
 * through one process-wide slot. Reads and writes take the same mutex, and a table must be created
 * before entries can be put into it.
 */
#include "events/lookup_store.hpp"

#include <utility>

#include <fmt/format.h>

namespace kelm::events {

LookupResult<std::optional<nlohmann::json>> MemoryLookupStore::get(std::string_view table, std::string_view key) {
    std::lock_guard lock(mu_);
    auto t = tables_.find(table);
    // A missing table is an error, while a missing key in an existing table is an empty success.
    if (t == tables_.end()) return std::unexpected(LookupError{true, std::string(table), {}});
    auto e = t->second.entries.find(key);
    if (e == t->second.entries.end()) return std::optional<nlohmann::json>();
    return std::optional<nlohmann::json>(e->second);
}

Result<std::optional<release::LookupSchema>> MemoryLookupStore::table_info(std::string_view table) {
    std::lock_guard lock(mu_);
    auto t = tables_.find(table);
    if (t == tables_.end()) return std::optional<release::LookupSchema>();
    return std::optional<release::LookupSchema>(t->second.schema);
}

void MemoryLookupStore::upsert_table(release::LookupSchema schema) {
    std::lock_guard lock(mu_);
    // Creates the table on first use; for an existing one only the schema is replaced and its
    // entries stay.
    auto& table = tables_[schema.name];
    table.schema = std::move(schema);
}

Result<void> MemoryLookupStore::upsert_entry(std::string_view table, std::string key, nlohmann::json values) {
    // Checked before the table is looked up, so non-object values are reported even when the table
    // does not exist.
    if (!values.is_object()) return fail(fmt::format("entry '{}': values must be a JSON object", key));
    std::lock_guard lock(mu_);
    auto t = tables_.find(table);
    if (t == tables_.end()) return fail(fmt::format("lookup table '{}' does not exist", table));
    t->second.entries.insert_or_assign(std::move(key), std::move(values));
    return {};
}

core::StoreSlot<LookupStore>& lookup_store_slot() {
    static core::StoreSlot<LookupStore> slot(
        []() -> Result<std::shared_ptr<LookupStore>> { return std::make_shared<MemoryLookupStore>(); });
    return slot;
}

std::shared_ptr<LookupStore> lookup_store() {
    return *lookup_store_slot().get();
}

}  // namespace kelm::events
