// A script's answer read straight from the engine's values, where doing so
// gives exactly what writing it with JSON.stringify and parsing that text
// would: plain objects and arrays of data properties, strings, finite
// numbers, booleans and null. Anything else (a toJSON, a getter, a hole, a
// Date, a proxy, a cycle, a lone surrogate, a number whose text would not
// be the number itself) is left to the text road, which decides it.
#pragma once

#include <cstddef>
#include <optional>

#include <js/RootingAPI.h>
#include <js/Value.h>
#include <nlohmann/json.hpp>

struct JSContext;

namespace kelm::sandbox {

// Values, and bytes of strings and names, the direct read takes at most; a
// larger answer goes the text road, where the engine's memory limit counts
// its text.
inline constexpr std::size_t js_answer_max_values = 4096;
inline constexpr std::size_t js_answer_max_bytes = 1 << 20;
// How deep the direct read goes; the service's text reader stops at 127.
inline constexpr std::size_t js_answer_max_depth = 64;

// The answer as the text road would give it, or none where that road must
// decide. Runs no script and leaves no exception pending; none as well when
// the engine ran out of memory on the way.
std::optional<nlohmann::json> read_plain_answer(JSContext* cx, JS::HandleValue answer);

}  // namespace kelm::sandbox
