// Cutting text to a number of characters (Unicode scalar values), never
// inside one, for texts kept or shown at a bounded length.
#pragma once

#include <cstddef>
#include <string_view>

namespace kelm::core {

// The first `max_chars` characters of `text`; a shorter text whole.
std::string_view truncate_chars(std::string_view text, std::size_t max_chars);

}  // namespace kelm::core
