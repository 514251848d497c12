// Lookup tables as the nodes read them: one entry by table and key, and a
// table's definition. The process-wide store sits in a slot; a reader that
// finds it empty gets an empty in-memory store.
#pragma once

#include <expected>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/error.hpp"
#include "core/store_slot.hpp"
#include "release/shared_entries.hpp"

namespace kelm::events {

// Why a read found nothing usable: no table of that name (`table_missing`,
// naming `table`), or the store failed (`error`, the store's message).
struct LookupError {
    bool table_missing = false;
    std::string table;
    Error error;
};

template <class T>
using LookupResult = std::expected<T, LookupError>;

class LookupStore {
public:
    virtual ~LookupStore() = default;
    // The entry's columns as a JSON object (its key is not among them);
    // none when the table exists but holds no such key. Blocking.
    virtual LookupResult<std::optional<nlohmann::json>> get(std::string_view table, std::string_view key) = 0;
    // The table's definition, or none when there is no table of that name.
    // Blocking.
    virtual Result<std::optional<release::LookupSchema>> table_info(std::string_view table) = 0;
};

// Tables and entries held in memory.
class MemoryLookupStore : public LookupStore {
public:
    LookupResult<std::optional<nlohmann::json>> get(std::string_view table, std::string_view key) override;
    Result<std::optional<release::LookupSchema>> table_info(std::string_view table) override;

    // Creates the table or replaces its definition, keeping its entries.
    void upsert_table(release::LookupSchema schema);
    // Sets the entry's columns; fails with "lookup table '<table>' does not
    // exist" for an unknown table, and when `values` is not an object.
    Result<void> upsert_entry(std::string_view table, std::string key, nlohmann::json values);

private:
    struct Table {
        release::LookupSchema schema;
        std::map<std::string, nlohmann::json, std::less<>> entries;
    };
    mutable std::mutex mu_;
    std::map<std::string, Table, std::less<>> tables_;
};

core::StoreSlot<LookupStore>& lookup_store_slot();
// The process-wide store; an empty slot first gets an empty MemoryLookupStore.
std::shared_ptr<LookupStore> lookup_store();

}  // namespace kelm::events
