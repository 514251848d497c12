/*
 * Converts between month texts, epoch milliseconds and calendar fields, with the date library
 * supplying the zone rules. A month text goes through parse_report_month, which cuts it at a dash
 * and hands both halves to one checked integer reader, so a digit error reaches the caller in that
 * reader's words and a range error as kBadMonth. month_start_ms goes from a zone's wall clock to
 * an instant, and local_time_of goes the other way. Nothing here keeps state between calls.
 */
#include "insight/report/report_calendar.hpp"

#include <chrono>
#include <limits>

#include <date/tz.h>
#include <fmt/format.h>

#include "scheduler/cron_expr.hpp"

namespace kelm::insight {
namespace {

constexpr std::string_view kBadMonth = "month must be YYYY-MM";

// Decimal digits read left to right with an optional sign, failing on the
// first bad digit or the first step that leaves the type's range, with the
// texts people know from the integer readers.
template <class Int>
Result<Int> read_integer(std::string_view text) {
    if (text.empty()) return fail("cannot parse integer from empty string");
    bool negative = false;
    std::size_t i = 0;
    if (text[0] == '+' || (std::numeric_limits<Int>::is_signed && text[0] == '-')) {
        negative = text[0] == '-';
        i = 1;
        if (text.size() == 1) return fail("invalid digit found in string");
    }
    Int value = 0;
    for (; i < text.size(); ++i) {
        const char c = text[i];
        if (c < '0' || c > '9') return fail("invalid digit found in string");
        const Int digit = static_cast<Int>(c - '0');
        if (negative) {
            // Negative values are built downwards, so the type's minimum, which has no positive
            // counterpart, can still be read. For 32 bits, -2147483648 passes because -214748364
            // is not below (min + 8) / 10, while a last digit of 9 moves the limit to -214748363
            // and fails before the multiplication could overflow.
            if (value < (std::numeric_limits<Int>::min() + digit) / 10) return fail("number too small to fit in target type");
            value = static_cast<Int>(value * 10 - digit);
        } else {
            if (value > (std::numeric_limits<Int>::max() - digit) / 10) return fail("number too large to fit in target type");
            value = static_cast<Int>(value * 10 + digit);
        }
    }
    return value;
}

}  // namespace

Result<std::int32_t> read_signed_decimal(std::string_view text) {
    return read_integer<std::int32_t>(text);
}

Result<ReportMonth> parse_report_month(std::string_view text) {
    // The cut is at the first dash, so "-2025-03" has an empty year and fails in the integer
    // reader, as does "2025--3", whose unsigned month takes no minus. "2025-3" and "+2025-03" are
    // accepted.
    const auto dash = text.find('-');
    if (dash == std::string_view::npos) return fail(std::string(kBadMonth));
    auto year = read_integer<std::int32_t>(text.substr(0, dash));
    if (!year) return fail(std::move(year.error()));
    auto month = read_integer<std::uint32_t>(text.substr(dash + 1));
    if (!month) return fail(std::move(month.error()));
    if (*year < 2000 || *year > 2999 || *month < 1 || *month > 12) return fail(std::string(kBadMonth));
    return ReportMonth{*year, *month};
}

std::string month_text(ReportMonth month) {
    return fmt::format("{:04}-{:02}", month.year, month.month);
}

// Does not apply the parser's year limits: 2999-12 gives 3000-01, which parse_report_month would
// refuse.
ReportMonth next_month(ReportMonth month) {
    return month.month == 12 ? ReportMonth{month.year + 1, 1} : ReportMonth{month.year, month.month + 1};
}

ReportMonth previous_month(ReportMonth month) {
    return month.month == 1 ? ReportMonth{month.year - 1, 12} : ReportMonth{month.year, month.month - 1};
}

Result<std::int64_t> month_start_ms(const date::time_zone& zone, int year, unsigned month) {
    // Local time minus the offset gives UTC: 1 March 2025 00:00 in Berlin, one hour ahead, becomes
    // 1740783600000, which is 28 February 23:00 UTC.
    const auto midnight = date::local_days{date::year{year} / date::month{month} / date::day{1}};
    const date::local_seconds local{std::chrono::duration_cast<std::chrono::seconds>(midnight.time_since_epoch())};
    const auto info = zone.get_info(local);
    if (info.result == date::local_info::nonexistent) return fail(fmt::format("no such local time {}-{}-{}", year, month, 1));
    // Ambiguous: the first offset is the one in force before the change,
    // which gives the earlier instant.
    const auto utc = local.time_since_epoch() - info.first.offset;
    return std::chrono::duration_cast<std::chrono::milliseconds>(utc).count();
}

bool local_time_of(const date::time_zone& zone, std::int64_t ms, LocalTime& out) {
    // Years 1 to 9999 only: far outside that the offsets and calendar maths
    // are not meaningful.
    constexpr std::int64_t kMin = -62135596800000;  // 0001-01-01T00:00:00Z
    constexpr std::int64_t kMax = 253402300799999;  // 9999-12-31T23:59:59.999Z
    if (ms < kMin || ms > kMax) return false;
    // Floor, not truncation, keeps instants before 1970 in the right second: -1 ms becomes -1 s,
    // still 1969 in UTC, instead of 0.
    const date::sys_seconds at{std::chrono::floor<std::chrono::seconds>(std::chrono::milliseconds(ms))};
    const auto local = zone.to_local(at);
    const auto day = date::floor<date::days>(local);
    const date::year_month_day ymd{day};
    const date::hh_mm_ss clock{local - day};
    out.year = static_cast<int>(ymd.year());
    out.month = static_cast<unsigned>(ymd.month());
    out.day = static_cast<unsigned>(ymd.day());
    out.hour = static_cast<unsigned>(clock.hours().count());
    out.minute = static_cast<unsigned>(clock.minutes().count());
    return true;
}

const date::time_zone& zone_or_utc(std::string_view name) {
    if (const auto* zone = scheduler::find_zone(name)) return *zone;
    return *scheduler::find_zone("UTC");
}

}  // namespace kelm::insight
