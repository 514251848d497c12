// Points in time as the service's documents carry them: UTC with nanosecond
// resolution, leap seconds kept, years outside 0..9999 allowed.
#pragma once

#include <chrono>
#include <compare>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/error.hpp"

namespace kelm::core {

// A century of milliseconds: the longest wait or time limit the service
// counts. Longer settings are held to it, so that a deadline of now plus the
// setting, and the same span in nanoseconds, stays within the clock's range.
inline constexpr std::uint64_t kCenturyMs = 100ULL * 31556952ULL * 1000ULL;

struct Instant {
    // Seconds since 1970-01-01T00:00:00Z, leap seconds not counted.
    std::int64_t seconds = 0;
    // 0..999'999'999; 1'000'000'000..1'999'999'999 for a leap second, which
    // is carried on the last second of its minute and written as second 60.
    std::uint32_t nanos = 0;

    static Instant now();
    static Instant from_unix_millis(std::int64_t ms);
    std::int64_t unix_millis() const;
    auto operator<=>(const Instant&) const = default;
};

// A proleptic Gregorian date; year 0 is 1 BC, negative years go further back.
struct CivilDate {
    std::int64_t year = 1970;
    unsigned month = 1;  // 1..12
    unsigned day = 1;    // 1..31
    auto operator<=>(const CivilDate&) const = default;
};

// Days since 1970-01-01 of a valid civil date, and back.
std::int64_t days_from_civil(const CivilDate& date);
CivilDate civil_from_days(std::int64_t days);

// "YYYY-MM-DDTHH:MM:SS" + fraction (.mmm / .uuuuuu / .nnnnnnnnn, the
// shortest that holds the nanoseconds exactly, none when zero) + "Z".
std::string format_rfc3339(const Instant& t);
// The same with "+00:00" in place of "Z".
std::string format_rfc3339_offset(const Instant& t);
// Whole seconds, "YYYY-MM-DDTHH:MM:SSZ".
std::string format_rfc3339_seconds(const Instant& t);
// Always three fraction digits, "YYYY-MM-DDTHH:MM:SS.mmmZ".
std::string format_rfc3339_millis(const Instant& t);

// Lenient RFC 3339 reading of the machine record: `T`, `t` or one space
// between date and time, any number of fraction digits (the first nine
// count), zone "Z"/"z"/"UTC" (any case)/"+HH:MM" (colon optional or spaces),
// spaces between the parts. Failure messages: "premature end of input",
// "input contains invalid characters", "trailing input", "input is out of
// range", "no possible date and time matching input", "input is not enough
// for unique date and time".
Result<Instant> parse_rfc3339_lenient(std::string_view text);
// Strict RFC 3339: "YYYY-MM-DDTHH:MM:SS[.frac](Z|+HH:MM|-HH:MM)", 'T'/'Z'
// in either case, nothing else tolerated. Same failure words.
Result<Instant> parse_rfc3339_strict(std::string_view text);

// Whether the instant falls in the years 0000 to 9999 in UTC, which its
// written form holds: an offset can move a local year 9999 or 0000 out.
bool within_written_years(const Instant& t);

}  // namespace kelm::core
