// Lookup tables as the nodes read them: one entry by table and key, and a
// table's definition. The store itself, and the process-wide slot that holds
// it, live with the lookup tables (`lookups/`).
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/error.hpp"
#include "release/shared_entries.hpp"

namespace kelm::events {

// Why a read found nothing usable: no table of that name (`table_missing`,
// naming `table`), or the store failed (`error`, a message that begins with
// "lookup database: ").
struct LookupError {
    bool table_missing = false;
    std::string table;
    Error error;
};
using LookupResolveError = LookupError;

template <class T>
using LookupResult = std::expected<T, LookupError>;

// One table as the store shows it.
struct LookupTableInfo {
    std::string name;
    release::LookupKind kind = release::LookupKind::codelist;
    std::string description;
    std::string owner;
    std::vector<std::string> columns;
    // Whole seconds in UTC with "Z".
    std::string updated_at;
    std::uint64_t entries = 0;
    bool operator==(const LookupTableInfo&) const = default;
};

class LookupStore {
public:
    virtual ~LookupStore() = default;
    // The entry's columns as a JSON object (its key is not among them);
    // none when the table exists but holds no such key. Blocking.
    virtual LookupResult<std::optional<nlohmann::json>> resolve(std::string_view table, std::string_view key) = 0;
    // The table, or none when there is no table of that name. Blocking.
    virtual Result<std::optional<LookupTableInfo>> table_info(std::string_view table) = 0;
};

}  // namespace kelm::events
