// Loading the lookup rows a promotion bundle carries, table by table, in
// slices small enough for one write each.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "release/bundle_members.hpp"

namespace kelm::release::promotion {

inline constexpr std::size_t kLookupSliceRows = 100'000;

// Writes one slice of a table's rows; the lookup store lives above this.
using LookupRowWriter = std::function<Result<void>(std::string_view table, const std::vector<LookupRow>& rows)>;

// The first failing slice stops everything with "lookup table '{table}':
// {error}"; what was written before stays.
Result<void> apply_lookup_rows(const std::optional<std::vector<LookupTableData>>& data, const LookupRowWriter& write);

}  // namespace kelm::release::promotion
