// Clean-up of the one-line labels and free-text notes that come in with
// requests before they reach version records, audit events and messages.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace kelm::core {

// Drops control characters (U+0000-U+001F, U+007F-U+009F), keeps at most 64
// characters, trims white space; "unknown" when nothing is left.
std::string clean_line(std::string_view text);

// Control characters become spaces, white space is trimmed, then at most 500
// characters are kept; absent when nothing is left.
std::optional<std::string> clean_note(const std::optional<std::string>& text);

}  // namespace kelm::core
