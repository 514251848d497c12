// Business days: the calendar date, as a `YYYY-MM-DD` text, on which a date
// or timestamp falls in a chosen IANA time zone. Days written this way
// compare correctly as text.
#pragma once

#include <string>
#include <string_view>

#include "core/error.hpp"

namespace date {
class time_zone;
}

namespace kelm::pipeline::values {

// The business day of `text` (trimmed) in `zone` (UTC when null): an
// RFC 3339 timestamp with an offset ('T', 't' or a blank before the time)
// is converted to the zone; otherwise a text of exactly ten bytes, or a
// longer one whose eleventh byte is 'T' or a blank, gives the date its first
// ten bytes spell, unconverted. Anything else fails with
// "'{text}' is not a date (YYYY-MM-DD) or an RFC 3339 timestamp".
Result<std::string> day_in_zone(std::string_view text, const date::time_zone* zone);

// The date of the current instant in `zone` (UTC when null).
std::string today_in_zone(const date::time_zone* zone);

}  // namespace kelm::pipeline::values
