// The checks every lookup table name, column list and entry passes before
// the store writes it; no database access. The CSV import applies the same.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/error.hpp"

namespace kelm::lookups {

// The most value columns a table has, and the most compact values text an
// entry holds.
inline constexpr std::size_t kMaxLookupColumns = 64;
inline constexpr std::size_t kMaxLookupValuesBytes = 8192;

// The finding of an entry whose values text is past `kMaxLookupValuesBytes`.
std::string values_too_large(std::string_view key);

// 1 to 64 characters, no control character, no white space at either end.
Result<void> check_column_name(std::string_view name);
// At most 64 names, each a valid column name, none twice.
Result<void> check_lookup_columns(const std::vector<std::string>& columns);
// [a-z0-9][a-z0-9_-]{0,62}, byte by byte.
Result<void> check_table_name(std::string_view name);
// The key (1 to 256 characters, as a column name otherwise), each column
// name and scalar value, and at most 8 KiB of compact values text.
Result<void> check_lookup_entry(std::string_view key, const std::map<std::string, nlohmann::json>& values);

// The compact JSON text of a values map, members in byte order of name.
std::string values_json_text(const std::map<std::string, nlohmann::json>& values);

}  // namespace kelm::lookups
