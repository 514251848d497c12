/*
 * Reads JSON values as the integers, doubles and timestamps that the parameter encoder in
 * sql_bind.cpp turns into bytes. Numbers are checked by JSON kind first, then texts are trimmed
 * and must parse to their last character. Timestamps are built from small readers for digits, date
 * and time that return nullopt on a mismatch; parse_sql_timestamp tries the accepted layouts in
 * turn. The results keep the day apart from the time of day, with an offset already resolved to
 * UTC.
 */
#include "nodes/sql/sql_convert.hpp"

#include <charconv>
#include <cmath>
#include <limits>
#include <string>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/json_writer.hpp"
#include "core/text.hpp"

namespace kelm::pipeline::nodes::sql {
namespace {

// An optional sign, then digits only, within 64 bits.
std::optional<std::int64_t> read_decimal_int(std::string_view t) {
    // from_chars takes a minus but no plus, so the plus is cut off here. The check after it stops
    // '+-5' from being read as -5.
    if (!t.empty() && t.front() == '+') {
        t.remove_prefix(1);
        if (!t.empty() && t.front() == '-') return std::nullopt;
    }
    if (t.empty() || t.front() == '+') return std::nullopt;
    std::int64_t v = 0;
    const auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), v);
    // The error code catches an empty number and one beyond 64 bits; the end pointer catches
    // trailing text such as '12x'.
    if (ec != std::errc() || end != t.data() + t.size()) return std::nullopt;
    return v;
}

// Exactly `n` digits at `pos`.
std::optional<int> digits(std::string_view t, std::size_t pos, std::size_t n) {
    // Callers rely on this bound: once a later field has been read, the separators before it are
    // known to exist.
    if (pos + n > t.size()) return std::nullopt;
    int v = 0;
    for (std::size_t i = pos; i < pos + n; ++i) {
        if (t[i] < '0' || t[i] > '9') return std::nullopt;
        v = v * 10 + (t[i] - '0');
    }
    return v;
}

// "YYYY-MM-DD" at the front of `t`, when it names a real day.
std::optional<std::chrono::sys_days> read_date(std::string_view t) {
    const auto y = digits(t, 0, 4);
    const auto m = digits(t, 5, 2);
    const auto d = digits(t, 8, 2);
    // The digit results must be tested first. A day read at 8 proves ten characters, which makes
    // t[4] and t[7] valid to index.
    if (!y || !m || !d || t[4] != '-' || t[7] != '-') return std::nullopt;
    const std::chrono::year_month_day ymd{std::chrono::year(*y), std::chrono::month(static_cast<unsigned>(*m)),
                                          std::chrono::day(static_cast<unsigned>(*d))};
    // Two digits can still name month 13 or February 30; ok() refuses them before the conversion
    // to a day count.
    if (!ymd.ok()) return std::nullopt;
    return std::chrono::sys_days(ymd);
}

// "HH:MM:SS" with an optional fraction at the front of `t`; `used` is how
// many bytes it took. A leap second (60) is the next minute's first, as the
// database takes it: the count has no leap seconds.
std::optional<std::chrono::nanoseconds> read_time(std::string_view t, std::size_t& used) {
    const auto h = digits(t, 0, 2);
    const auto mi = digits(t, 3, 2);
    const auto s = digits(t, 6, 2);
    // Second 60 is accepted in any minute. 23:59:60 adds up to 24 hours, which day_and_time
    // carries into the next day.
    if (!h || !mi || !s || t[2] != ':' || t[5] != ':' || *h > 23 || *mi > 59 || *s > 60) return std::nullopt;
    std::chrono::nanoseconds time = std::chrono::hours(*h) + std::chrono::minutes(*mi) + std::chrono::seconds(*s);
    used = 8;
    if (used < t.size() && t[used] == '.') {
        std::size_t end = used + 1;
        std::int64_t frac = 0;
        int kept = 0;
        while (end < t.size() && t[end] >= '0' && t[end] <= '9') {
            // Digits past the ninth are dropped without rounding but still consumed, so `used`
            // ends after the whole fraction and the caller's check for leftovers holds.
            if (kept < 9) {
                frac = frac * 10 + (t[end] - '0');
                ++kept;
            }
            ++end;
        }
        // A point with no digit after it is refused.
        if (end == used + 1) return std::nullopt;
        // Scales the fraction to nanoseconds: '.25' is read as 25 with two digits kept, and seven
        // more factors of ten make 250000000.
        for (; kept < 9; ++kept) frac *= 10;
        time += std::chrono::nanoseconds(frac);
        used = end;
    }
    return time;
}

// The day and a time of day that may reach into the day before or after.
// Only the time of day is counted in nanoseconds: a date as far out as
// 9999-12-31 does not fit in them.
SqlDateTime day_and_time(std::chrono::sys_days date, std::chrono::nanoseconds time) {
    // floor, not a truncating cast, because the time may be negative: 01:00 at +02:00 is -1 h,
    // which floors to a carry of -1 day and leaves 23:00. Truncation would give carry 0 and a
    // negative time of day.
    const auto carry = std::chrono::floor<std::chrono::days>(time);
    return SqlDateTime{date + carry, time - carry};
}

// Needs a zone: text that ends after the time has an empty `zone` and gives nullopt, which leaves
// it to read_naive.
std::optional<SqlDateTime> read_rfc3339(std::string_view t) {
    const auto date = read_date(t);
    if (!date || t.size() < 11 || (t[10] != 'T' && t[10] != 't' && t[10] != ' ')) return std::nullopt;
    std::size_t used = 0;
    const auto time = read_time(t.substr(11), used);
    if (!time) return std::nullopt;
    const std::string_view zone = t.substr(11 + used);
    std::chrono::minutes offset{0};
    if (zone == "Z" || zone == "z") {
    } else if (zone.size() == 6 && (zone[0] == '+' || zone[0] == '-') && zone[3] == ':') {
        const auto oh = digits(zone, 1, 2);
        const auto om = digits(zone, 4, 2);
        if (!oh || !om || *oh > 23 || *om > 59) return std::nullopt;
        offset = std::chrono::hours(*oh) + std::chrono::minutes(*om);
        if (zone[0] == '-') offset = -offset;
    } else {
        return std::nullopt;
    }
    // Local time is UTC plus the offset, so the offset is subtracted: 12:00 at +02:00 is 10:00
    // UTC.
    return day_and_time(*date, *time - offset);
}

// "YYYY-MM-DD<sep>HH:MM:SS[.f]" exactly.
std::optional<SqlDateTime> read_naive(std::string_view t, char sep) {
    const auto date = read_date(t);
    if (!date || t.size() < 11 || t[10] != sep) return std::nullopt;
    std::size_t used = 0;
    const auto time = read_time(t.substr(11), used);
    // Requires the time to reach the end of the text, so a zone or other trailing text is refused
    // here.
    if (!time || 11 + used != t.size()) return std::nullopt;
    // A leap second at the day's end is the next day's start.
    return day_and_time(*date, *time);
}

}  // namespace

Result<std::int64_t> json_to_sql_int(const nlohmann::json& value) {
    if (value.is_boolean()) return value.get<bool>() ? 1 : 0;
    // is_number_integer is also true for unsigned numbers. They are handled apart, since one above
    // the int64 maximum would wrap to a negative; such a value falls through to the refusal at the
    // end.
    if (value.is_number_integer() && !value.is_number_unsigned()) return value.get<std::int64_t>();
    if (value.is_number_unsigned()) {
        const auto u = value.get<std::uint64_t>();
        if (u <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
            return static_cast<std::int64_t>(u);
    }
    if (value.is_number_float()) {
        const double d = value.get<double>();
        // The cast is defined only for values inside int64. 9e18 lies below 2^63 (about 9.22e18),
        // so the bound keeps clear of the edge, and 3.0 becomes 3 while 3.5 is refused.
        if (std::isfinite(d) && std::trunc(d) == d && std::fabs(d) < 9e18) return static_cast<std::int64_t>(d);
    }
    if (value.is_string()) {
        const auto& text = value.get_ref<const std::string&>();
        if (auto v = read_decimal_int(core::trim_unicode(text))) return *v;
        return fail(fmt::format("'{}' is not a whole number", text));
    }
    return fail(fmt::format("{} is not a whole number", core::to_json_text(value)));
}

// Integers convert to the nearest double, so large ones may lose low digits. A boolean is not a
// JSON number and is refused, unlike in json_to_sql_int.
Result<double> json_to_sql_float(const nlohmann::json& value) {
    if (value.is_number()) return value.get<double>();
    if (value.is_string()) {
        const auto& text = value.get_ref<const std::string&>();
        std::string_view t = core::trim_unicode(text);
        bool plus = false;
        if (!t.empty() && t.front() == '+') {
            t.remove_prefix(1);
            plus = true;
        }
        double v = 0;
        if (!t.empty() && t.front() != '+' && !(plus && t.front() == '-')) {
            // The general format takes fixed and exponent notation as well as 'inf' and 'nan'. A
            // number beyond the range of double reports an error and is refused, not turned into
            // infinity.
            const auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), v, std::chars_format::general);
            if (ec == std::errc() && end == t.data() + t.size()) return v;
        }
        return fail(fmt::format("'{}' is not a number", text));
    }
    return fail(fmt::format("{} is not a number", core::to_json_text(value)));
}

std::optional<SqlDateTime> parse_sql_timestamp(std::string_view text) {
    const std::string_view t = core::trim_unicode(text);
    // The layouts exclude each other, since the first needs a zone and the naive ones allow none.
    if (auto v = read_rfc3339(t)) return v;
    if (auto v = read_naive(t, ' ')) return v;
    if (auto v = read_naive(t, 'T')) return v;
    // read_date looks at the front alone, so the exact length is what keeps trailing text from
    // being ignored.
    if (t.size() == 10)
        if (auto d = read_date(t)) return SqlDateTime{*d, std::chrono::nanoseconds(0)};
    return std::nullopt;
}

}  // namespace kelm::pipeline::nodes::sql
