// Non-template helpers of the typed-record reader and writer: primitive
// readers with their expected phrases, the shared message texts and path
// bookkeeping. Kept out of the templates so that each record instantiates
// as little code as possible.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "core/error.hpp"
#include "core/value_source.hpp"

namespace kelm::core::record_detail {

Result<bool> read_bool(ValueSource& src);
Result<std::string> read_string(ValueSource& src);
Result<double> read_f64(ValueSource& src);
// Integers of a width: a number of the wrong sign or too large is an
// invalid value, a float or any other kind an invalid type; `name` is the
// width's phrase ("u16", "i64").
Result<std::uint64_t> read_unsigned(ValueSource& src, std::uint64_t max, std::string_view name);
Result<std::int64_t> read_signed(ValueSource& src, std::int64_t min, std::int64_t max, std::string_view name);

// "`a`", "`a` or `b`", "one of `a`, `b`, `c`".
std::string expected_list(std::span<const std::string_view> names);
std::string unknown_field(std::string_view key, std::span<const std::string_view> names);
std::string unknown_variant(std::string_view word, std::span<const std::string_view> words);
std::string missing_field(std::string_view key);
std::string duplicate_field(std::string_view key);
std::string invalid_length(std::size_t length, std::string_view expected);

// Rebases an error raised by a nested source (a buffered value opened on its
// own) under the path the outer source stands at.
Error under_path(const ValueSource& outer, Error e);
// As under_path for an error raised by a cursor opened on a buffered value;
// front ends whose opened cursors already stand at the value's path (YAML)
// keep the error as it is, so the path is never given twice.
Error under_path_of_opened(const ValueSource& outer, const ValueSource& opened, Error e);

// True when the value at the cursor is null without a YAML tag (a tagged null
// names an enumeration word or an optional record present with defaults).
Result<bool> at_plain_null(ValueSource& src);

// The value of a choice's tag: its word or, where the choice also takes the
// alternative's position in its table, that position as a number.
struct TagValue {
    std::string word;
    std::optional<Number> position;
};

// The tag value at the cursor: a word, or with `by_position` also an integer.
Result<TagValue> read_tag_value(ValueSource& src, bool by_position);

// The tag member of a map read for a choice tagged by a member; the other
// members are skipped. "missing field `tag`" when there is none.
Result<TagValue> read_tag(ValueSource& src, std::string_view tag, std::string_view phrase, bool by_position);

// The alternative a tag value selects among `words`: an unknown word fails
// with "unknown variant", a position past the end with "invalid value".
Result<std::size_t> tag_index(ValueSource& src, const TagValue& tag, std::span<const std::string_view> words);

// Map entries handed on to an inner reader, in document order.
using Entries = std::vector<std::pair<std::string, nlohmann::json>>;
std::unique_ptr<ValueSource> open_entries(const Entries& entries);

std::unique_ptr<ValueSource> open_value(const nlohmann::json& v);

// Parses text the record writer produced (always well-formed) into a JSON value.
nlohmann::json parse_written(const std::string& text);

// Keeps a path step for the lifetime of a member or element read.
class PathStep {
public:
    PathStep(ValueSource& src, std::string_view key) : src_(src) { src_.push_key(key); }
    PathStep(ValueSource& src, std::size_t index) : src_(src) { src_.push_index(index); }
    ~PathStep() { src_.pop_path(); }
    PathStep(const PathStep&) = delete;
    PathStep& operator=(const PathStep&) = delete;

private:
    ValueSource& src_;
};

}  // namespace kelm::core::record_detail
