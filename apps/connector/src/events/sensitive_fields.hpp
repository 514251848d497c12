// The personal-data fields of an event type: the properties its JSON Schema
// marks with "x-sensitive": true, found by walking the schema from its root.
// The catalogue keeps the list with each type; masking and the interface
// documents read it from there.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "core/error.hpp"
#include "events/business_event.hpp"

namespace kelm::events {

// Levels below the root that the walk examines.
inline constexpr std::size_t kSensitiveWalkDepth = 12;
// Schema objects one walk may visit. A schema whose properties each refer
// back to the root branches at every level, so depth alone would let one
// type keep a thread busy for hours.
inline constexpr std::size_t kSensitiveWalkBudget = 100'000;
// Bytes of the names of the paths one walk lists: a small schema reaching a
// long-named property by thousands of routes would list the name thousands
// of times over (a 20 KB schema: 187 MB).
inline constexpr std::size_t kSensitivePathBytes = 262'144;

// Follows "#" `$ref`s, then allOf, anyOf and oneOf, then `properties` in
// byte order of their names, then an object `items`; a path is listed once
// for every route that reaches it. Fails when the walk would visit more
// than `budget` schema objects, or list paths of more than
// `kSensitivePathBytes` of names: "`schema` is too recursive to list its
// personal-data fields".
Result<std::vector<FieldPath>> sensitive_field_paths(const nlohmann::json& schema,
                                                     std::size_t budget = kSensitiveWalkBudget);

// What the walk above meets but does not follow, which a field the schema
// checker checks could sit behind: a resource with an `$id` of its own below
// the root, a `$dynamicRef` or a `$ref` out of the root; none when there is
// nothing. The event type check refuses such a schema, so that no personal
// data escapes the masking.
std::optional<std::string> unfollowed_reference(const nlohmann::json& schema);

}  // namespace kelm::events
