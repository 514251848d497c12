#include "flow/values/business_days.hpp"

#include <chrono>
#include <cstdint>

#include <date/tz.h>
#include <fmt/format.h>

#include "core/instant.hpp"
#include "core/text.hpp"

namespace kelm::pipeline::values {
namespace {

constexpr std::int64_t kSecondsPerDay = 86'400;

std::string format_day(const core::CivilDate& d) {
    if (d.year < 0) return fmt::format("-{:04}-{:02}-{:02}", -d.year, d.month, d.day);
    return fmt::format("{:04}-{:02}-{:02}", d.year, d.month, d.day);
}

// The zone's offset in force at that instant, daylight saving included.
std::string local_day(std::int64_t unix_seconds, const date::time_zone* zone) {
    std::int64_t local = unix_seconds;
    if (zone) {
        const auto info = zone->get_info(std::chrono::sys_seconds{std::chrono::seconds{unix_seconds}});
        local += info.offset.count();
    }
    std::int64_t days = local / kSecondsPerDay;
    if (local % kSecondsPerDay < 0) --days;
    return format_day(core::civil_from_days(days));
}

bool is_digit(char c) {
    return c >= '0' && c <= '9';
}

// "YYYY-MM-DD" naming a date that exists.
bool is_date(std::string_view s) {
    if (s.size() != 10 || s[4] != '-' || s[7] != '-') return false;
    for (const std::size_t i : {0, 1, 2, 3, 5, 6, 8, 9})
        if (!is_digit(s[i])) return false;
    auto number = [&](std::size_t at, std::size_t len) {
        unsigned n = 0;
        for (std::size_t i = at; i < at + len; ++i) n = n * 10 + static_cast<unsigned>(s[i] - '0');
        return n;
    };
    const core::CivilDate d{static_cast<std::int64_t>(number(0, 4)), number(5, 2), number(8, 2)};
    if (d.month < 1 || d.month > 12 || d.day < 1) return false;
    // The date exists when it survives a round trip through the day count.
    return core::civil_from_days(core::days_from_civil(d)) == d;
}

}  // namespace

Result<std::string> day_in_zone(std::string_view text, const date::time_zone* zone) {
    const std::string_view trimmed = core::trim_unicode(text);

    // The strict reader takes 'T' or 't' between date and time; a blank is
    // allowed here as well.
    std::string timestamp(trimmed);
    if (timestamp.size() > 10 && timestamp[10] == ' ') timestamp[10] = 'T';
    if (const auto instant = core::parse_rfc3339_strict(timestamp)) {
        // An instant at the edge of year 9999 or 0 can fall in a day the
        // four-digit form has no text for, which would sort apart from every
        // other day.
        if (std::string local = local_day(instant->seconds, zone); local.size() == 10 && local[0] != '-') return local;
        return fail(fmt::format("'{}' is not a date (YYYY-MM-DD) or an RFC 3339 timestamp", trimmed));
    }

    if (trimmed.size() == 10 || (trimmed.size() > 10 && (trimmed[10] == 'T' || trimmed[10] == ' '))) {
        // Without an offset the date stays as written.
        if (const auto day = trimmed.substr(0, 10); is_date(day)) return std::string(day);
    }
    return fail(fmt::format("'{}' is not a date (YYYY-MM-DD) or an RFC 3339 timestamp", trimmed));
}

std::string today_in_zone(const date::time_zone* zone) {
    return local_day(core::Instant::now().seconds, zone);
}

}  // namespace kelm::pipeline::values
