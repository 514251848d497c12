/*
 * Parses a mail or HTTP header date from left to right into a UTC instant. One Reader carries the
 * position through the whole text, and each step takes its part or leaves the position for the
 * next one. Fields are range-checked before they reach the calendar arithmetic, and the result is
 * none unless the entire text was used up.
 */
#include "insight/rfc2822_date.hpp"

#include <array>

namespace kelm::insight {
namespace {

// A cursor over the text. Its methods check the end before they read, so they can be called on
// empty or exhausted input.
struct Reader {
    std::string_view text;
    std::size_t at = 0;

    void skip_space() {
        while (at < text.size() && (text[at] == ' ' || text[at] == '\t')) ++at;
    }
    bool take(char c) {
        if (at < text.size() && text[at] == c) {
            ++at;
            return true;
        }
        return false;
    }
    // `min`..`max` decimal digits.
    std::optional<int> digits(std::size_t min, std::size_t max) {
        int value = 0;
        std::size_t n = 0;
        // Stops at `max` even if more digits follow; the rest stays for the next step, which then
        // fails on it or reads it.
        while (n < max && at < text.size() && text[at] >= '0' && text[at] <= '9') {
            value = value * 10 + (text[at++] - '0');
            ++n;
        }
        // The digits read so far stay consumed. That is harmless because the parser rejects the
        // whole text when a field is missing.
        if (n < min) return std::nullopt;
        return value;
    }
    // Gives an empty view when no letter stands here, which matches no day, month or zone name.
    std::string_view word() {
        const std::size_t start = at;
        while (at < text.size() && ((text[at] >= 'A' && text[at] <= 'Z') || (text[at] >= 'a' && text[at] <= 'z'))) ++at;
        return text.substr(start, at - start);
    }
};

constexpr std::array<std::string_view, 12> kMonths = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                      "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
constexpr std::array<std::string_view, 7> kDays = {"Mon", "Tue", "Wed", "Thu", "Fri", "Sat", "Sun"};

// The offset of a zone name in minutes east of UTC.
std::optional<int> zone_name_offset(std::string_view name) {
    struct Zone {
        std::string_view name;
        int minutes;
    };
    static constexpr Zone zones[] = {{"UT", 0},        {"GMT", 0},       {"UTC", 0},       {"Z", 0},
                                     {"EST", -5 * 60}, {"EDT", -4 * 60}, {"CST", -6 * 60}, {"CDT", -5 * 60},
                                     {"MST", -7 * 60}, {"MDT", -6 * 60}, {"PST", -8 * 60}, {"PDT", -7 * 60}};
    for (const auto& z : zones)
        if (z.name == name) return z.minutes;
    return std::nullopt;
}

bool leap(std::int64_t y) {
    return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
}

// `month` must be 1 to 12, as it indexes the table.
unsigned days_in_month(std::int64_t year, unsigned month) {
    static constexpr unsigned days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    return month == 2 && leap(year) ? 29 : days[month - 1];
}

}  // namespace

std::optional<core::Instant> parse_rfc2822_date(std::string_view text) {
    Reader r{text};
    r.skip_space();
    // Text that does not start with a digit must start with a day name and a comma. The name is
    // only looked up, not compared with the date.
    if (r.at < text.size() && !(text[r.at] >= '0' && text[r.at] <= '9')) {
        const auto day = r.word();
        bool known = false;
        for (const auto d : kDays) known = known || d == day;
        if (!known) return std::nullopt;
        r.skip_space();
        if (!r.take(',')) return std::nullopt;
        r.skip_space();
    }
    const auto day = r.digits(1, 2);
    r.skip_space();
    const auto month_name = r.word();
    r.skip_space();
    const auto year = r.digits(4, 4);
    r.skip_space();
    const auto hour = r.digits(2, 2);
    if (!day || !year || !hour || !r.take(':')) return std::nullopt;
    const auto minute = r.digits(2, 2);
    // Missing seconds count as 0, but a second colon without two digits after it makes this none
    // and the date invalid.
    std::optional<int> second = 0;
    if (r.take(':')) second = r.digits(2, 2);
    r.skip_space();
    if (!minute || !second) return std::nullopt;
    unsigned month = 0;
    for (unsigned i = 0; i < kMonths.size(); ++i)
        if (kMonths[i] == month_name) month = i + 1;
    // The test for month 0 has to come first: it keeps an unknown month name from reaching
    // days_in_month.
    if (month == 0 || *day < 1 || static_cast<unsigned>(*day) > days_in_month(*year, month) || *hour > 23 ||
        *minute > 59 || *second > 60)
        return std::nullopt;

    int offset_minutes = 0;
    if (r.at < text.size() && (text[r.at] == '+' || text[r.at] == '-')) {
        const bool east = text[r.at++] == '+';
        const auto hhmm = r.digits(4, 4);
        if (!hhmm || *hhmm % 100 > 59) return std::nullopt;
        // Splits the number into hours and minutes: -0230 is read as 230, giving 2 * 60 + 30 =
        // 150, negated to -150.
        offset_minutes = (*hhmm / 100 * 60 + *hhmm % 100) * (east ? 1 : -1);
    } else {
        const auto zone = zone_name_offset(r.word());
        if (!zone) return std::nullopt;
        offset_minutes = *zone;
    }
    r.skip_space();
    if (r.at != text.size()) return std::nullopt;

    const std::int64_t days = core::days_from_civil({*year, month, static_cast<unsigned>(*day)});
    // Second 60, a leap second, is read as 59. The offset is subtracted because it counts east of
    // UTC: 23:13:20 +0100 becomes 22:13:20.
    const std::int64_t secs = days * 86'400 + *hour * 3600 + *minute * 60 + std::min(*second, 59) -
                              static_cast<std::int64_t>(offset_minutes) * 60;
    return core::Instant{secs, 0};
}

}  // namespace kelm::insight
