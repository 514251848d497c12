// Unicode case mapping, for the rules that compare or show text by its full
// lower-case form rather than by ASCII letters only.
#pragma once

#include <string>
#include <string_view>

namespace kelm::unicode {

// The full Unicode lower case of UTF-8 text, as the root locale maps it
// (a final sigma included); bytes that are not UTF-8 become U+FFFD.
std::string unicode_lower(std::string_view text);

}  // namespace kelm::unicode
