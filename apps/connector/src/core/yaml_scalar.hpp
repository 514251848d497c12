// Typing of YAML scalars by the YAML 1.2 core schema. yaml-cpp hands every
// scalar over as text; this file decides what a scalar is: a plain `123` is
// an integer, a quoted "123" a string, `yes` stays text. Standard tags
// (`!!str`, `!!int`, ...) force a kind.
#pragma once

#include <cstdint>
#include <string_view>

#include "core/error.hpp"
#include "core/value_source.hpp"

namespace kelm::core {

// A scalar after typing. `kind` is one of null, boolean, integer, floating or
// string; `boolean` and `number` hold the value for their kinds. An integer
// outside the 64-bit ranges keeps kind integer with `out_of_range` set and its
// nearest float in `number`, so that readers can refuse it as a value instead
// of taking a rounded number.
struct ScalarType {
    ValueKind kind = ValueKind::string;
    bool boolean = false;
    Number number;
    bool out_of_range = false;
};

// Types a plain (unquoted, untagged) scalar. Never fails: text that matches
// no other row of the core schema is a string.
ScalarType resolve_plain_scalar(std::string_view text);

// The standard tags that force a scalar's kind.
enum class StandardTag : std::uint8_t { str, int_, float_, bool_, null };

// Types a scalar written with a standard tag. The text must fit the tag
// (`!!int abc` fails); `!!float` takes integer text too; `!!str` takes any.
Result<ScalarType> resolve_tagged_scalar(StandardTag tag, std::string_view text);

}  // namespace kelm::core
