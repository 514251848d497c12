// Checks of single node settings shared by several node kinds: given
// texts, templates, header names, dot paths into a record, time zones,
// ledger and event type names.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "flow/template/template.hpp"

namespace date {
class time_zone;
}

namespace kelm::pipeline::model {

// The trimmed text of an optional setting, or none when it is absent or
// blank: such a setting counts as not given.
std::optional<std::string_view> given_text(const std::optional<std::string>& text);

// Characters (Unicode scalar values) of a UTF-8 text, for limits that
// people read as a length rather than a storage size.
std::size_t text_chars(std::string_view text);

// `text` parsed as a template; a parse failure reads "`{name}` {message}".
Result<Template> parse_template_setting(std::string_view name, std::string_view text);

// As parse_template_setting, for a template that must read the record: one
// without a placeholder fails with "`{name}` '{text}' has no ${path}
// placeholder{tail}", `tail` saying why it matters.
Result<Template> parse_placeholder_template(std::string_view name, std::string_view text, std::string_view tail);

// Not given: none; otherwise the trimmed text parsed as by
// parse_template_setting. No placeholder is required.
Result<std::optional<Template>> parse_optional_template(std::string_view name, const std::optional<std::string>& text);

// The trimmed `text` as an HTTP header name, lower-cased; fails with
// "`{key}` '{text}' is not a valid HTTP header name" (the text as given).
Result<std::string> check_header_name(std::string_view key, std::string_view text);

// Succeeds when `text` is a dot path: not empty, no empty segment between
// dots (segments are not trimmed); fails with "'{text}' is not a dot-path
// like `order.cost_centre`".
Result<void> parse_field_path(std::string_view text);

// parse_field_path with `prefix` put in front of its message, as each
// setting words it ("`into` ", "`amount`: ").
Result<void> check_field_path(std::string_view prefix, std::string_view text);

// check_field_path for a path a node writes into the record: also no more
// segments than a written record may nest ("{prefix}has more than 126
// segments").
Result<void> check_written_path(std::string_view prefix, std::string_view text);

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

// An event type name such as `payment.confirmed`: at most 96 bytes, two or
// more segments split at '.', each a lower-case ASCII letter followed by
// lower-case ASCII letters, digits or '_'.
bool check_dotted_name(std::string_view text);

}  // namespace kelm::pipeline::model
