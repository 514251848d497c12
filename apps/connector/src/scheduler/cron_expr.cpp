// Reading cron schedule texts and finding their next fire time.
//
// The rules this reader follows:
// - Five fields "minute hour day-of-month month day-of-week", read as if a
//   seconds field of 0 stood in front (schedules fire on whole minutes), and
//   optionally a sixth field for the year (1970-2099). Fields are separated
//   by blanks.
// - The shortcuts @yearly, @monthly, @weekly, @daily and @hourly (any case)
//   stand for "0 0 1 1 *", "0 0 1 * *", "0 0 * * 0", "0 0 * * *" and
//   "0 * * * *".
// - A field is a comma list of items; an item is `*`, a value, or a range
//   `a-b`, each optionally followed by a step: `*/5`, `1-10/2`, and `a/s`
//   meaning from a to the field's maximum every s. `?` is accepted for `*`
//   in the two day fields.
// - Day of week is 0-7 with 0 and 7 both Sunday; months may be written
//   JAN-DEC and days of week SUN-SAT, in any case, also inside ranges.
// - When both day of month and day of week are restricted (neither starts
//   with `*` or `?`) a day matches when either matches; otherwise both must.
// - Fields are read as wall-clock time in the schedule's zone. A time that
//   does not exist on a day (skipped by a daylight-saving change) fires once
//   at the first valid instant after it; a time that occurs twice fires once,
//   at its first occurrence.
// - Errors read "invalid cron expression '{text}': {reason}".
#include "scheduler/cron_expr.hpp"

#include <array>
#include <cctype>
#include <charconv>

#include <date/date.h>
#include <date/tz.h>
#include <fmt/format.h>

namespace kelm::scheduler {

namespace {

struct FieldRule {
    const char* name;
    int min;
    int max;
    const std::array<const char*, 13>* names;  // index = value, null entries skipped
    bool allows_question = false;
};

constexpr std::array<const char*, 13> kMonthNames = {nullptr, "JAN", "FEB", "MAR", "APR", "MAY", "JUN",
                                                     "JUL",   "AUG", "SEP", "OCT", "NOV", "DEC"};
constexpr std::array<const char*, 13> kDayNames = {"SUN",   "MON",   "TUE",   "WED",   "THU",   "FRI",  "SAT",
                                                   nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};

const FieldRule kMinute{"minute", 0, 59, nullptr};
const FieldRule kHour{"hour", 0, 23, nullptr};
const FieldRule kDayOfMonth{"day of month", 1, 31, nullptr, true};
const FieldRule kMonth{"month", 1, 12, &kMonthNames};
const FieldRule kDayOfWeek{"day of week", 0, 7, &kDayNames, true};
const FieldRule kYear{"year", CronExpr::kMinYear, CronExpr::kMaxYear, nullptr};

std::vector<std::string_view> split_blanks(std::string_view text) {
    std::vector<std::string_view> out;
    std::size_t i = 0;
    while (i < text.size()) {
        while (i < text.size() && std::isspace(static_cast<unsigned char>(text[i]))) ++i;
        std::size_t start = i;
        while (i < text.size() && !std::isspace(static_cast<unsigned char>(text[i]))) ++i;
        if (i > start) out.push_back(text.substr(start, i - start));
    }
    return out;
}

std::vector<std::string_view> split_on(std::string_view text, char sep) {
    std::vector<std::string_view> out;
    std::size_t start = 0;
    for (;;) {
        auto pos = text.find(sep, start);
        out.push_back(text.substr(start, pos == std::string_view::npos ? std::string_view::npos : pos - start));
        if (pos == std::string_view::npos) return out;
        start = pos + 1;
    }
}

bool equals_ignore_case(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (std::toupper(static_cast<unsigned char>(a[i])) != std::toupper(static_cast<unsigned char>(b[i])))
            return false;
    }
    return true;
}

std::optional<int> parse_number(std::string_view s) {
    if (s.empty() || s.size() > 9) return std::nullopt;
    int v = 0;
    auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    if (ec != std::errc{} || ptr != s.data() + s.size() || s.front() == '-' || s.front() == '+') return std::nullopt;
    return v;
}

Result<int> parse_value(std::string_view s, const FieldRule& rule) {
    if (auto n = parse_number(s)) {
        if (*n < rule.min || *n > rule.max)
            return fail(fmt::format("{} value {} is out of range {}-{}", rule.name, *n, rule.min, rule.max));
        return *n;
    }
    if (rule.names) {
        for (std::size_t i = 0; i < rule.names->size(); ++i) {
            const char* name = (*rule.names)[i];
            if (name && equals_ignore_case(s, name)) return static_cast<int>(i);
        }
    }
    return fail(fmt::format("{} value '{}' is not a number{}", rule.name, s, rule.names ? " or name" : ""));
}

// Sets the bits of one field; gives whether it is restricted.
template <std::size_t N>
Result<bool> parse_field(std::string_view field, const FieldRule& rule, std::bitset<N>& bits, int offset = 0) {
    for (auto item : split_on(field, ',')) {
        if (item.empty()) return fail(fmt::format("{} field '{}' has an empty list item", rule.name, field));
        auto parts = split_on(item, '/');
        if (parts.size() > 2) return fail(fmt::format("{} item '{}' has more than one step", rule.name, item));
        int step = 1;
        if (parts.size() == 2) {
            auto s = parse_number(parts[1]);
            if (!s || *s == 0) return fail(fmt::format("{} step '{}' is not a positive number", rule.name, parts[1]));
            step = *s;
        }
        std::string_view base = parts[0];
        int lo = rule.min;
        int hi = rule.max;
        if (base == "*" || (rule.allows_question && base == "?")) {
            if (base == "?" && parts.size() == 2)
                return fail(fmt::format("{} item '{}' cannot take a step", rule.name, item));
        } else if (auto dash = base.find('-'); dash != std::string_view::npos) {
            auto a = parse_value(base.substr(0, dash), rule);
            if (!a) return fail(a.error());
            auto b = parse_value(base.substr(dash + 1), rule);
            if (!b) return fail(b.error());
            if (*a > *b) return fail(fmt::format("{} range '{}' runs backwards", rule.name, base));
            lo = *a;
            hi = *b;
        } else {
            auto a = parse_value(base, rule);
            if (!a) return fail(a.error());
            lo = *a;
            // A single value without a step is just that value; with a step it
            // runs to the field's maximum.
            if (parts.size() == 1) hi = *a;
        }
        for (int v = lo; v <= hi; v += step) {
            int bit = v - offset;
            if (&rule == &kDayOfWeek && v == 7) bit = 0;
            bits.set(static_cast<std::size_t>(bit));
        }
    }
    const bool starred = field.front() == '*' || field.front() == '?';
    return !starred;
}

std::optional<std::string_view> expand_shortcut(std::string_view text) {
    static constexpr std::array<std::pair<const char*, const char*>, 5> kShortcuts = {{
        {"@yearly", "0 0 1 1 *"},
        {"@monthly", "0 0 1 * *"},
        {"@weekly", "0 0 * * 0"},
        {"@daily", "0 0 * * *"},
        {"@hourly", "0 * * * *"},
    }};
    for (const auto& [name, fields] : kShortcuts) {
        if (equals_ignore_case(text, name)) return std::string_view(fields);
    }
    return std::nullopt;
}

// The instant a wall-clock time stands for: a skipped time moves to the end
// of the gap, a repeated time takes its first occurrence.
std::chrono::sys_seconds resolve_local(date::local_seconds t, const date::time_zone* zone) {
    if (!zone) return std::chrono::sys_seconds{t.time_since_epoch()};
    auto info = zone->get_info(t);
    if (info.result == date::local_info::nonexistent) return info.second.begin;
    return std::chrono::sys_seconds{t.time_since_epoch() - info.first.offset};
}

}  // namespace

// Fills a CronExpr's fields; a friend so the bitsets stay private.
struct CronFieldReader {
    static Result<void> read(CronExpr& e, const std::vector<std::string_view>& f) {
        auto minutes = parse_field(f[0], kMinute, e.minutes_);
        if (!minutes) return fail(minutes.error());
        auto hours = parse_field(f[1], kHour, e.hours_);
        if (!hours) return fail(hours.error());
        auto dom = parse_field(f[2], kDayOfMonth, e.days_of_month_);
        if (!dom) return fail(dom.error());
        auto months = parse_field(f[3], kMonth, e.months_);
        if (!months) return fail(months.error());
        auto dow = parse_field(f[4], kDayOfWeek, e.days_of_week_);
        if (!dow) return fail(dow.error());
        e.dom_restricted_ = *dom;
        e.dow_restricted_ = *dow;
        if (f.size() == 6) {
            auto years = parse_field(f[5], kYear, e.years_, CronExpr::kMinYear);
            if (!years) return fail(years.error());
            e.any_year_ = e.years_.all();
        }
        return {};
    }
};

Result<CronExpr> CronExpr::parse(std::string_view text) {
    auto invalid = [&](const std::string& reason) {
        return fail(fmt::format("invalid cron expression '{}': {}", text, reason));
    };
    std::string_view body = text;
    if (!text.empty() && text.front() == '@') {
        auto expanded = expand_shortcut(text);
        if (!expanded)
            return invalid(
                fmt::format("unknown shortcut '{}' (use @yearly, @monthly, @weekly, @daily or @hourly)", text));
        body = *expanded;
    }
    auto fields = split_blanks(body);
    if (fields.size() != 5 && fields.size() != 6)
        return invalid(
            fmt::format("expected 5 fields (minute hour day-of-month month day-of-week) and an optional year, found {}",
                        fields.size()));
    CronExpr e;
    e.text_ = std::string(text);
    if (auto r = CronFieldReader::read(e, fields); !r) return invalid(r.error().message);
    return e;
}

bool CronExpr::day_matches(int year, unsigned month, unsigned day, unsigned weekday) const {
    (void)year;
    if (!months_.test(month)) return false;
    const bool dom = days_of_month_.test(day);
    const bool dow = days_of_week_.test(weekday);
    if (dom_restricted_ && dow_restricted_) return dom || dow;
    return dom && dow;
}

std::optional<std::chrono::sys_seconds> CronExpr::next_after(std::chrono::system_clock::time_point after,
                                                             const date::time_zone* zone) const {
    return next_after(std::chrono::floor<std::chrono::seconds>(after), zone);
}

std::optional<std::chrono::sys_seconds> CronExpr::next_after(std::chrono::sys_seconds after,
                                                             const date::time_zone* zone) const {
    using namespace std::chrono;
    const date::local_seconds local = zone ? zone->to_local(after) : date::local_seconds{after.time_since_epoch()};
    // Candidates are whole minutes after the wall-clock time of `after`; an
    // earlier wall-clock time can never map to a later instant.
    const auto start = floor<minutes>(local) + minutes(1);
    const auto start_day = floor<date::days>(start);
    const date::year_month_day start_ymd{start_day};
    const auto start_hm = date::hh_mm_ss<minutes>(start - start_day);
    const int first_year = static_cast<int>(start_ymd.year());
    // Without a year field the search spans the Gregorian cycle: the calendar,
    // weekdays included, repeats every 400 years, so a pattern that can occur
    // at all occurs within it (a date that must fall on one weekday can be
    // eleven years from the next, 29 February on a Monday even longer).
    const int last_year = any_year_ ? first_year + 400 : kMaxYear;

    for (int y = first_year; y <= last_year; ++y) {
        if (!any_year_ && (y < kMinYear || y > kMaxYear || !years_.test(static_cast<std::size_t>(y - kMinYear))))
            continue;
        for (unsigned m = 1; m <= 12; ++m) {
            if (!months_.test(m)) continue;
            const date::year_month ym{date::year{y}, date::month{m}};
            if (ym < start_ymd.year() / start_ymd.month()) continue;
            const unsigned last_day = static_cast<unsigned>((ym / date::last).day());
            for (unsigned d = 1; d <= last_day; ++d) {
                const date::year_month_day ymd{ym / date::day{d}};
                const date::local_days day{ymd};
                if (day < start_day) continue;
                const unsigned wd = date::weekday{day}.c_encoding();
                if (!day_matches(y, m, d, wd)) continue;
                const bool first_day = day == start_day;
                for (unsigned h = 0; h < 24; ++h) {
                    if (!hours_.test(h)) continue;
                    if (first_day && h < static_cast<unsigned>(start_hm.hours().count())) continue;
                    for (unsigned mi = 0; mi < 60; ++mi) {
                        if (!minutes_.test(mi)) continue;
                        const auto candidate = day + hours(h) + minutes(mi);
                        if (candidate < start) continue;
                        const auto at = resolve_local(date::local_seconds{candidate}, zone);
                        if (at > after) return at;
                    }
                }
            }
        }
    }
    return std::nullopt;
}

const date::time_zone* find_zone(std::string_view name) {
    // The zone database on disk also holds the host's own zone and the
    // compiler's default rules under these names; neither is an IANA zone,
    // and a schedule in them would fire at another time on every host.
    if (name.empty() || name == "localtime" || name == "posixrules") return nullptr;
    try {
        return date::locate_zone(std::string(name));
    } catch (const std::exception&) {
        return nullptr;
    }
}

Result<const date::time_zone*> require_zone(std::string_view name) {
    if (const auto* zone = find_zone(name)) return zone;
    return fail(unknown_zone_message(name));
}

std::string unknown_zone_message(std::string_view name) {
    return fmt::format("unknown time zone '{}' (use an IANA name such as Asia/Jakarta or UTC)", name);
}

}  // namespace kelm::scheduler
