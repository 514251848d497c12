/*
 * Writes a millisecond count as text: whole milliseconds below one second, otherwise seconds
 * without trailing zeros.
 */
#include "sources/duration_text.hpp"

#include <fmt/format.h>

namespace kelm::sources {

std::string duration_text(std::chrono::milliseconds limit) {
    const auto ms = limit.count();
    if (ms < 1000) return fmt::format("{}ms", ms);
    std::string text = fmt::format("{}.{:03}", ms / 1000, ms % 1000);
    while (text.back() == '0') text.pop_back();
    // The point ends the zero trimming, so 10000 goes from "10.000" to "10." to "10", never to
    // "1".
    if (text.back() == '.') text.pop_back();
    return text + "s";
}

}  // namespace kelm::sources
