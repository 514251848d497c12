// Checks of single node settings shared by several node kinds: header
// names, dot paths into a record, time zones, ledger names.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"

namespace date {
class time_zone;
}

namespace kelm::pipeline::model {

// The trimmed `text` as an HTTP header name, lower-cased; fails with
// "`{key}` '{text}' is not a valid HTTP header name" (the text as given).
Result<std::string> check_header_name(std::string_view key, std::string_view text);

// Succeeds when `text` is a dot path: not empty, no empty segment between
// dots (segments are not trimmed); fails with "'{text}' is not a dot-path
// like `order.cost_centre`".
Result<void> parse_field_path(std::string_view text);

// A ledger, side or report name as written (not trimmed): 1 to 64 bytes,
// each an ASCII letter, digit, '-', '_' or '.'; fails with "`{key}` must be
// 1-64 characters of letters, digits, '-', '_' or '.' (got '{text}')".
Result<void> check_ledger_name(std::string_view key, std::string_view text);

// A `timezone` setting: absent or blank gives UTC, a trimmed IANA zone name
// (exact, case matters) gives that zone; fails with "`timezone` '{trimmed}'
// is not an IANA zone like Asia/Jakarta".
Result<const date::time_zone*> timezone_error(const std::optional<std::string>& text);

// A `pick` or `into` setting: absent or blank gives no segments; otherwise
// the trimmed text split at every '.'; an empty segment fails with
// "`{name}` '{trimmed}' is not a dot path (empty segment)".
Result<std::vector<std::string>> optional_path_segments(std::string_view name, const std::optional<std::string>& text);

}  // namespace kelm::pipeline::model
