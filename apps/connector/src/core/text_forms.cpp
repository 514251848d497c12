/*
 * Builds each text form in one call from its argument alone, with no state between calls; only the
 * time form can refuse its input, by returning an empty string.
 */
#include "core/text_forms.hpp"

#include <fmt/format.h>

#include "core/instant.hpp"

namespace kelm::core {

std::string column_slug(std::string_view label) {
    if (label.empty()) return "side";
    std::string slug;
    for (char c : label) {
        const auto b = static_cast<unsigned char>(c);
        if ((b & 0xC0) == 0x80) continue;  // continuation byte of the same character
        if (b >= 'A' && b <= 'Z') {
            slug += static_cast<char>(b - 'A' + 'a');
        } else if ((b >= 'a' && b <= 'z') || (b >= '0' && b <= '9')) {
            slug += c;
        } else {
            slug += '_';
        }
    }
    return slug;
}

std::string ms_to_rfc3339(std::int64_t ms) {
    std::int64_t secs = ms / 1000;
    // Division truncates towards zero, so -1 ms gives 0 s and needs this step down to -1.
    if (ms % 1000 != 0 && ms < 0) --secs;
    std::int64_t days = secs / 86400;
    std::int64_t rest = secs % 86400;
    // The same correction for days: -1 s starts as day 0 with rest -1 and becomes day -1 with rest
    // 86399, which is 23:59:59.
    if (rest < 0) {
        rest += 86400;
        --days;
    }
    // 0001-01-01 and 9999-12-31 as days since 1970-01-01.
    constexpr std::int64_t kFirstDay = -719162;
    constexpr std::int64_t kLastDay = 2932896;
    if (days < kFirstDay || days > kLastDay) return {};
    const CivilDate date = civil_from_days(days);
    return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}Z", date.year, date.month, date.day, rest / 3600,
                       rest / 60 % 60, rest % 60);
}

std::string like_pattern(std::string_view text) {
    std::string out = "%";
    out.reserve(text.size() + 2);
    for (char c : text) {
        // The backslash must be escaped too, or one in the text would act as an escape for the
        // character after it.
        if (c == '\\' || c == '%' || c == '_') out += '\\';
        out += c;
    }
    out += '%';
    return out;
}

}  // namespace kelm::core
