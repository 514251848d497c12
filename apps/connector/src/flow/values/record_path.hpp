// Reading values out of a record by a dotted path, and the copy of a record
// without the system's own `_` members. The integration nodes and the record
// templates share these, so every node resolves a path the same way.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "core/error.hpp"

namespace kelm::pipeline::values {

// The value at `path`, or null when the path leads nowhere. The path is
// split at every '.' (empty segments count, so "" is the one empty key); on
// an object a segment is a key compared byte for byte, on an array it is an
// index of decimal digits with one optional leading '+', below the length;
// any segment on a scalar leads nowhere. A present null member is returned.
// The walk does not allocate; the result points into `record`.
const nlohmann::json* value_at_path(const nlohmann::json& record, std::string_view path);

// The printer and email nodes call the same walk by this name.
inline constexpr auto& value_at_path_2 = value_at_path;

// A new object with every top-level member of `object` whose key does not
// begin with '_' (the empty key stays); nested members are not filtered.
// Anything but an object gives an empty object.
nlohmann::json without_underscore_keys(const nlohmann::json& object);

// The most segments a written path may have: with the record itself that is
// as deep as the service's JSON reader takes back, so that what a node wrote
// can still be stored and read again (and a path of a million segments does
// not build a record whose copies and writes exhaust the stack).
inline constexpr std::size_t kMaxWrittenPathSegments = 126;

// Writes `value` into the object `record` at `path`, split at every '.':
// each segment is an object key (a numeric one too); a missing or non-object
// member on the way becomes an empty object, and the last segment's value is
// replaced. Errors, with `record` unchanged: "the record is not a JSON
// object", "path '<path>' has an empty segment", "path has more than 126
// segments".
Result<void> json_set_path(nlohmann::json& record, std::string_view path, nlohmann::json value);

}  // namespace kelm::pipeline::values
