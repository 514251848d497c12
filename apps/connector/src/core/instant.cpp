// Instants: civil-date arithmetic, the RFC 3339 text forms the service writes
// and the two readers (lenient for stored records, strict for protocols).
#include "core/instant.hpp"

#include <ctime>

#include <fmt/format.h>

namespace kelm::core {

namespace {

constexpr std::int64_t kSecondsPerDay = 86'400;
// Also the mark of a leap second: an `Instant` whose `nanos` reaches this value is in second 60,
// with the fraction in the remainder.
constexpr std::uint32_t kNanosPerSecond = 1'000'000'000;

// Rounds towards minus infinity, where plain division rounds towards zero. Second -1 must fall on
// day -1 at second 86399 of that day; `/` would give day 0 and a negative time of day.
std::int64_t floor_div(std::int64_t a, std::int64_t b) {
    std::int64_t q = a / b;
    if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
    return q;
}

bool is_leap_year(std::int64_t y) {
    return y % 4 == 0 && (y % 100 != 0 || y % 400 == 0);
}

// `m` must be 1 to 12, since it indexes the table; the reader checks the month before it calls
// this.
unsigned days_in_month(std::int64_t y, unsigned m) {
    static constexpr unsigned kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    return m == 2 && is_leap_year(y) ? 29 : kDays[m - 1];
}

// `value` in `width` digits, zero-padded; `value` is below 10^width. The
// record path writes a timestamp or two per record, so no format string is
// parsed for it.
void append_digits(std::string& out, std::uint64_t value, int width) {
    // Twenty digits hold the largest 64-bit value, so `width` may not exceed 20.
    char digits[20];
    for (int i = width - 1; i >= 0; --i) {
        digits[i] = static_cast<char>('0' + value % 10);
        value /= 10;
    }
    out.append(digits, static_cast<std::size_t>(width));
}

void append_date_time(std::string& out, const Instant& t) {
    const std::int64_t days = floor_div(t.seconds, kSecondsPerDay);
    const std::int64_t second_of_day = t.seconds - days * kSecondsPerDay;
    const CivilDate date = civil_from_days(days);
    std::int64_t sec = second_of_day % 60;
    // A leap second rides on second 59 and is shown as second 60.
    if (t.nanos >= kNanosPerSecond) sec += 1;
    // Room for the longest form with a fraction and an offset at once.
    out.reserve(out.size() + 36);
    if (date.year >= 0 && date.year <= 9999) {
        append_digits(out, static_cast<std::uint64_t>(date.year), 4);
    } else {
        // A sign and at least four digits: year 10000 becomes "+10000" and year -1 becomes
        // "-0001".
        fmt::format_to(std::back_inserter(out), "{:+05}", date.year);
    }
    out.push_back('-');
    append_digits(out, date.month, 2);
    out.push_back('-');
    append_digits(out, date.day, 2);
    out.push_back('T');
    append_digits(out, static_cast<std::uint64_t>(second_of_day / 3600), 2);
    out.push_back(':');
    append_digits(out, static_cast<std::uint64_t>((second_of_day / 60) % 60), 2);
    out.push_back(':');
    append_digits(out, static_cast<std::uint64_t>(sec), 2);
}

// Writes 0, 3, 6 or 9 digits, the fewest of these that lose nothing: 500,000,000 ns gives ".500",
// 1,500,000 ns gives ".001500" and a whole second gives nothing. The remainder drops the extra
// billion of a leap second.
void append_shortest_fraction(std::string& out, std::uint32_t nanos) {
    const std::uint32_t n = nanos % kNanosPerSecond;
    if (n == 0) return;
    out.push_back('.');
    if (n % 1'000'000 == 0) {
        append_digits(out, n / 1'000'000, 3);
    } else if (n % 1'000 == 0) {
        append_digits(out, n / 1'000, 6);
    } else {
        append_digits(out, n, 9);
    }
}

// The reader's failure words.
constexpr const char* kTooShort = "premature end of input";
constexpr const char* kInvalid = "input contains invalid characters";
constexpr const char* kTooLong = "trailing input";
// For text of the right shape whose numbers name no possible date, time or offset.
constexpr const char* kOutOfRange = "input is out of range";

// Reads the text once from left to right, with `pos_` on the next unread character; each helper
// moves it past what it accepts and the first failure ends the parse. An object serves one `parse`
// call, and the text must outlive it because only a view is held.
class Reader {
public:
    Reader(std::string_view text, bool lenient) : s_(text), lenient_(lenient) {}

    Result<Instant> parse() {
        skip_spaces();
        std::int64_t year = 0;
        unsigned month = 0, day = 0, hour = 0, minute = 0, second = 0;
        // Exactly four digits and no sign, so the signed years that `append_date_time` writes
        // outside 0 to 9999 cannot be read back.
        if (auto r = digits(4, year); !r) return fail(r.error());
        if (auto r = literal('-'); !r) return fail(r.error());
        if (auto r = field2(month); !r) return fail(r.error());
        if (auto r = literal('-'); !r) return fail(r.error());
        if (auto r = field2(day); !r) return fail(r.error());
        if (at_end()) return fail(kTooShort);
        const char sep = s_[pos_];
        // In lenient text a single space can be the separator; further spaces are skipped by
        // `field2` before the hour.
        if (sep == 'T' || sep == 't' || (lenient_ && sep == ' ')) {
            ++pos_;
        } else {
            return fail(kInvalid);
        }
        if (auto r = field2(hour); !r) return fail(r.error());
        if (auto r = literal(':'); !r) return fail(r.error());
        if (auto r = field2(minute); !r) return fail(r.error());
        if (auto r = literal(':'); !r) return fail(r.error());
        if (auto r = field2(second); !r) return fail(r.error());

        std::uint32_t nanos = 0;
        if (!at_end() && s_[pos_] == '.') {
            ++pos_;
            if (at_end()) return fail(kTooShort);
            if (!is_digit(s_[pos_])) return fail(kInvalid);
            // The weight of the first fraction digit: ".25" adds 2 x 100,000,000 and 5 x
            // 10,000,000. After nine digits the weight is 0, so later digits are read but dropped,
            // and `nanos` stays below one billion.
            std::uint32_t scale = 100'000'000;
            while (!at_end() && is_digit(s_[pos_])) {
                nanos += static_cast<std::uint32_t>(s_[pos_] - '0') * scale;
                scale /= 10;
                ++pos_;
            }
        }

        std::int64_t offset_seconds = 0;
        if (auto r = zone(offset_seconds); !r) return fail(r.error());
        if (lenient_) {
            while (!at_end() && is_space(s_[pos_])) ++pos_;
        }
        if (!at_end()) return fail(kTooLong);

        // Ranges are checked once the whole text has been read, so wrong characters are reported
        // ahead of a date or time out of range. The month has to pass before `days_in_month` uses
        // it as an index.
        if (month < 1 || month > 12 || day < 1 || hour > 23 || minute > 59 || second > 60) return fail(kOutOfRange);
        if (day > days_in_month(year, month)) return fail(kOutOfRange);

        bool leap = false;
        // Second 60 is accepted in any minute, not only at the end of a day. It is kept as second
        // 59 plus a billion nanoseconds: "23:59:60.5" gives `nanos` 1,500,000,000.
        if (second == 60) {
            leap = true;
            second = 59;
        }
        const std::int64_t days = days_from_civil(CivilDate{year, month, day});
        Instant t;
        // The offset is taken away to reach UTC: 12:00 at +02:00 is 10:00Z. Offsets are whole
        // minutes, so a leap second stays on second 59 and prints as 60 again.
        t.seconds = days * kSecondsPerDay + hour * 3600 + minute * 60 + second - offset_seconds;
        t.nanos = nanos + (leap ? kNanosPerSecond : 0);
        return t;
    }

private:
    static bool is_digit(char c) { return c >= '0' && c <= '9'; }
    // Wider than `skip_spaces`: tabs and line ends are accepted only after the zone of a lenient
    // text, never between its parts.
    static bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }
    bool at_end() const { return pos_ >= s_.size(); }

    // The lenient form lets spaces stand between the parts.
    void skip_spaces() {
        if (!lenient_) return;
        while (!at_end() && s_[pos_] == ' ') ++pos_;
    }

    Result<void> literal(char c) {
        if (at_end()) return fail(kTooShort);
        if (s_[pos_] != c) return fail(kInvalid);
        ++pos_;
        return {};
    }

    // Takes exactly `count` digits. On failure `value` and `pos_` are left part-way, which is
    // harmless because the callers return the error at once.
    Result<void> digits(int count, std::int64_t& value) {
        value = 0;
        for (int i = 0; i < count; ++i) {
            if (at_end()) return fail(kTooShort);
            if (!is_digit(s_[pos_])) return fail(kInvalid);
            value = value * 10 + (s_[pos_] - '0');
            ++pos_;
        }
        return {};
    }

    Result<void> field2(unsigned& value) {
        skip_spaces();
        std::int64_t v = 0;
        if (auto r = digits(2, v); !r) return r;
        value = static_cast<unsigned>(v);
        return {};
    }

    // A zone is required in both forms. For "Z" and "utc" the offset is not written, so the caller
    // must pass it in as 0.
    Result<void> zone(std::int64_t& offset_seconds) {
        skip_spaces();
        if (at_end()) return fail(kTooShort);
        const char c = s_[pos_];
        if (c == 'Z' || c == 'z') {
            ++pos_;
            return {};
        }
        if (lenient_ && (c == 'U' || c == 'u')) {
            static constexpr std::string_view kUtc = "utc";
            for (char expected : kUtc) {
                if (at_end()) return fail(kTooShort);
                const char got = s_[pos_];
                // Each letter is compared in both cases on its own, so "UTC", "utc" and "Utc" all
                // match.
                if (got != expected && got != expected - ('a' - 'A')) return fail(kInvalid);
                ++pos_;
            }
            return {};
        }
        if (c != '+' && c != '-') return fail(kInvalid);
        ++pos_;
        std::int64_t hours = 0, minutes = 0;
        if (auto r = digits(2, hours); !r) return r;
        if (lenient_) {
            // The colon may be left out or stand in for spaces.
            if (!at_end() && s_[pos_] == ':') {
                ++pos_;
            } else {
                skip_spaces();
            }
        } else if (auto r = literal(':'); !r) {
            return r;
        }
        if (auto r = digits(2, minutes); !r) return r;
        if (hours > 23 || minutes > 59) return fail(kOutOfRange);
        // The sign covers hours and minutes together: "-05:30" is -(18000 + 1800) = -19800.
        offset_seconds = (hours * 3600 + minutes * 60) * (c == '-' ? -1 : 1);
        return {};
    }

    std::string_view s_;
    bool lenient_;
    std::size_t pos_ = 0;
};

}  // namespace

// Howard Hinnant's days_from_civil: shift the year to start in March so the
// leap day falls at the end, then count whole 400-year eras.
std::int64_t days_from_civil(const CivilDate& date) {
    // January and February count as the last months of the year before.
    const std::int64_t y = date.year - (date.month <= 2 ? 1 : 0);
    const std::int64_t era = floor_div(y, 400);
    const std::int64_t yoe = y - era * 400;                                // [0, 399]
    const unsigned mp = date.month > 2 ? date.month - 3 : date.month + 9;  // [0, 11]
    // The first term is the number of days before the month, counted from 1 March: April (`mp` 1)
    // gives 155 / 5 = 31 and May (`mp` 2) gives 308 / 5 = 61.
    const std::int64_t doy = (153 * mp + 2) / 5 + date.day - 1;            // [0, 365]
    const std::int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;        // [0, 146096]
    // An era is 146,097 days, and 719,468 days lie between 0000-03-01 and 1970-01-01, which makes
    // the latter day 0: era 4 gives 584,388, `doe` is 135,080, and their sum less 719,468 is 0.
    return era * 146'097 + doe - 719'468;
}

// The inverse of `days_from_civil`, with the same eras and March-based years, so the two must
// change together.
CivilDate civil_from_days(std::int64_t days) {
    const std::int64_t z = days + 719'468;
    const std::int64_t era = floor_div(z, 146'097);
    const std::int64_t doe = z - era * 146'097;                                        // [0, 146096]
    // Takes the leap days out before dividing, or the last day of an era would spill into year
    // 400: 146,096 - 100 + 4 - 1 = 145,999, and divided by 365 that is 399.
    const std::int64_t yoe = (doe - doe / 1460 + doe / 36'524 - doe / 146'096) / 365;  // [0, 399]
    const std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);                  // [0, 365]
    // Inverts the month formula: day 30 gives 152 / 153 = 0, still March, and day 31 gives 157 /
    // 153 = 1, April.
    const std::int64_t mp = (5 * doy + 2) / 153;                                       // [0, 11]
    const auto day = static_cast<unsigned>(doy - (153 * mp + 2) / 5 + 1);
    const auto month = static_cast<unsigned>(mp < 10 ? mp + 3 : mp - 9);
    const std::int64_t year = yoe + era * 400 + (month <= 2 ? 1 : 0);
    return CivilDate{year, month, day};
}

// Reads the wall clock, so a later call can return an earlier instant if the system time is set
// back. `nanos` stays below a billion, so no leap second comes from here.
Instant Instant::now() {
    timespec ts{};
    clock_gettime(CLOCK_REALTIME, &ts);
    return Instant{static_cast<std::int64_t>(ts.tv_sec), static_cast<std::uint32_t>(ts.tv_nsec)};
}

// The remainder is taken before any multiplication: `secs * 1000` overflows
// for the most negative counts.
Instant Instant::from_unix_millis(std::int64_t ms) {
    std::int64_t secs = ms / 1000;
    std::int64_t rem = ms % 1000;
    // `nanos` counts forward from `seconds`, so a negative remainder borrows a second: -1 ms
    // becomes second -1 with 999,000,000 ns.
    if (rem < 0) {
        rem += 1000;
        --secs;
    }
    return Instant{secs, static_cast<std::uint32_t>(rem) * 1'000'000u};
}

// A leap second counts its milliseconds past the end of its second, so it
// lands on the first second of the next minute.
std::int64_t Instant::unix_millis() const {
    return seconds * 1000 + static_cast<std::int64_t>(nanos / 1'000'000);
}

std::string format_rfc3339(const Instant& t) {
    std::string out;
    append_date_time(out, t);
    append_shortest_fraction(out, t.nanos);
    out.push_back('Z');
    return out;
}

std::string format_rfc3339_offset(const Instant& t) {
    std::string out;
    append_date_time(out, t);
    append_shortest_fraction(out, t.nanos);
    out.append("+00:00");
    return out;
}

std::string format_rfc3339_seconds(const Instant& t) {
    std::string out;
    append_date_time(out, t);
    out.push_back('Z');
    return out;
}

std::string format_rfc3339_millis(const Instant& t) {
    std::string out;
    append_date_time(out, t);
    out.push_back('.');
    // Cuts off what lies below a millisecond instead of rounding, so .9996 is written ".999" and
    // never carries into the seconds.
    append_digits(out, (t.nanos % kNanosPerSecond) / 1'000'000, 3);
    out.push_back('Z');
    return out;
}

Result<Instant> parse_rfc3339_lenient(std::string_view text) {
    return Reader(text, true).parse();
}

// True for years 0000 to 9999, which are written without a sign and can be read back. A parsed
// instant can fall outside, because the offset is applied after the year is read:
// "0000-01-01T00:00:00+01:00" lies in year -1.
bool within_written_years(const Instant& t) {
    static const std::int64_t first = days_from_civil(CivilDate{0, 1, 1}) * kSecondsPerDay;
    static const std::int64_t past_last = days_from_civil(CivilDate{10000, 1, 1}) * kSecondsPerDay;
    return t.seconds >= first && t.seconds < past_last;
}

// Refuses spaces, "utc" and offsets without a colon, but still takes a lower-case "t" or "z".
Result<Instant> parse_rfc3339_strict(std::string_view text) {
    return Reader(text, false).parse();
}

}  // namespace kelm::core
