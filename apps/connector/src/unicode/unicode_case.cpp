#include "unicode/unicode_case.hpp"

#include <algorithm>
#include <cstdint>
#include <limits>

#include <unicode/locid.h>
#include <unicode/unistr.h>

namespace kelm::unicode {

std::string unicode_lower(std::string_view text) {
    // ICU counts in 32 bits; no text the service lower-cases comes near that.
    const auto size = static_cast<std::int32_t>(
        std::min<std::size_t>(text.size(), static_cast<std::size_t>(std::numeric_limits<std::int32_t>::max())));
    auto s = icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), size));
    s.toLower(icu::Locale::getRoot());
    std::string out;
    s.toUTF8String(out);
    return out;
}

}  // namespace kelm::unicode
