/*
 * Turns a `ttl` setting into whole seconds, or into an error message that quotes the text. A
 * number goes straight to the range check; a text is trimmed, split into digits and unit by
 * text_secs, counted by parse_count and multiplied, and then meets the same range check. The
 * helpers give nullopt for malformed and overflowing text alike, so both end in the same message.
 */
#include "nodes/dedupe/dedupe_ttl.hpp"

#include <limits>
#include <optional>
#include <string>
#include <string_view>

#include "core/text.hpp"

namespace kelm::pipeline::nodes::dedupe {
namespace {

// A leap year, so that "a year" of keys is always accepted.
constexpr std::uint64_t kMaxTtlSecs = 366ULL * 86400ULL;

// Zero stands for no unit, which text_secs then reads as seconds.
std::uint64_t unit_secs(char last) {
    switch (last) {
        case 'd': return 86400;
        case 'h': return 3600;
        case 'm': return 60;
        case 's': return 1;
        default: return 0;
    }
}

// Decimal digits with at most one leading '+'; nothing else, no overflow.
std::optional<std::uint64_t> parse_count(std::string_view text) {
    if (text.starts_with('+')) text.remove_prefix(1);
    if (text.empty()) return std::nullopt;
    std::uint64_t value = 0;
    constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
    for (char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        const auto digit = static_cast<std::uint64_t>(c - '0');
        // Tests before multiplying, since unsigned arithmetic would wrap: after
        // 1844674407370955161 a digit 5 still fits, a 6 is refused.
        if (value > (kMax - digit) / 10) return std::nullopt;
        value = value * 10 + digit;
    }
    return value;
}

std::optional<std::uint64_t> text_secs(std::string_view trimmed) {
    std::string_view number = trimmed;
    std::uint64_t unit = trimmed.empty() ? 0 : unit_secs(trimmed.back());
    if (unit != 0)
        number.remove_suffix(1);
    else
        unit = 1;
    // Trimmed a second time because cutting the unit off "7 d" leaves a space behind the 7.
    auto count = parse_count(core::trim_unicode(number));
    // `unit` is at least 1 here, so the division is defined.
    if (!count || *count > std::numeric_limits<std::uint64_t>::max() / unit) return std::nullopt;
    return *count * unit;
}

}  // namespace

Result<std::uint64_t> parse_dedupe_ttl(const core::Ttl& ttl) {
    std::uint64_t secs = 0;
    if (ttl.is_seconds()) {
        secs = ttl.seconds();
    } else {
        const std::string_view trimmed = core::trim_unicode(ttl.text());
        auto parsed = text_secs(trimmed);
        if (!parsed)
            return fail("`ttl` '" + std::string(trimmed) + "' is not a duration like 7d, 36h, 90m, 30s or seconds");
        secs = *parsed;
    }
    if (secs < 1 || secs > kMaxTtlSecs) return fail("`ttl` must be between 1 second and 366 days");
    return secs;
}

}  // namespace kelm::pipeline::nodes::dedupe
