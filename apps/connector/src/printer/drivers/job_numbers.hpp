// Numbers that jobs carry as text (message, item and variable numbers).
#pragma once

#include <charconv>
#include <optional>
#include <string_view>

#include "core/text.hpp"

namespace kelm::printer::drivers {

// Unsigned decimal after trimming white space, one leading '+' allowed;
// nothing on any other text or on overflow.
template <class T>
std::optional<T> parse_job_number(std::string_view text) {
    std::string_view s = core::trim_unicode(text);
    if (s.starts_with('+')) s.remove_prefix(1);
    if (s.empty()) return std::nullopt;
    T value{};
    auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
    if (ec != std::errc{} || end != s.data() + s.size()) return std::nullopt;
    return value;
}

inline bool all_digits(std::string_view s) {
    for (const char c : s) {
        if (c < '0' || c > '9') return false;
    }
    return !s.empty();
}

}  // namespace kelm::printer::drivers
