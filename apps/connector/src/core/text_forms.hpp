// Small text forms several stores and exports share: a column name made
// from a free label, a stored millisecond time as RFC 3339, and the
// pattern of a plain substring search under LIKE.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace kelm::core {

// ASCII letters lowered, digits kept, every other character (one per UTF-8
// sequence) one '_'; an empty label gives "side".
std::string column_slug(std::string_view label);

// Whole seconds (rounded towards minus infinity) with "Z"; empty outside
// the years 1 to 9999.
std::string ms_to_rfc3339(std::int64_t ms);

// "%" + the text with '\', '%' and '_' escaped by '\' + "%", for
// "LIKE ? ESCAPE '\'".
std::string like_pattern(std::string_view text);

}  // namespace kelm::core
