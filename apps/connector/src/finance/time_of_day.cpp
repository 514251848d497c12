/*
 * Reads a time of day strictly: blanks are trimmed around the whole text only, and each half must
 * be digits after at most one '+'.
 */
#include "finance/time_of_day.hpp"

#include <charconv>

#include "core/text.hpp"

namespace kelm::finance {

namespace {

// An unsigned decimal number with an optional leading '+', as a whole text.
std::optional<std::uint32_t> read_unsigned(std::string_view text) {
    if (text.starts_with('+')) text.remove_prefix(1);
    if (text.empty()) return std::nullopt;
    // Refuses inner blanks, a minus sign, a second '+' and, in "07:30:00", the colon left in
    // "30:00".
    for (char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
    }
    std::uint32_t value = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    // With only digits left, this catches overflow: 99999999999 does not fit 32 bits.
    if (ec != std::errc{} || end != text.data() + text.size()) return std::nullopt;
    return value;
}

}  // namespace

std::optional<HourMinute> parse_hh_mm(std::string_view text) {
    text = core::trim_unicode(text);
    const auto colon = text.find(':');
    if (colon == std::string_view::npos) return std::nullopt;
    auto hour = read_unsigned(text.substr(0, colon));
    auto minute = read_unsigned(text.substr(colon + 1));
    if (!hour || !minute || *hour > 23 || *minute > 59) return std::nullopt;
    return HourMinute{*hour, *minute};
}

}  // namespace kelm::finance
