// The two statements every write of entries ends with, shared by the entry
// calls and the CSV import so that both store rows and columns alike.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "db/connection.hpp"

namespace kelm::lookups {

// Inserts an entry or replaces its whole values: ?1 table, ?2 key, ?3 values
// as JSON text, ?4 the time in milliseconds.
inline constexpr std::string_view kUpsertLookupEntry =
    "INSERT INTO lookup_entries (tbl, key, values_json, updated_ms) VALUES (?1, ?2, ?3, ?4) "
    "ON CONFLICT(tbl, key) DO UPDATE SET values_json = excluded.values_json, updated_ms = excluded.updated_ms";

// Records the table's column list and the time of its last write.
Result<void> write_lookup_columns(const db::Lock& db, std::string_view table, const std::vector<std::string>& columns,
                                  std::int64_t now_ms);

}  // namespace kelm::lookups
