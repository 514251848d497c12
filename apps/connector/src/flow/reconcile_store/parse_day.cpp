/*
 * Checks the optional day text in stages, first trimming, then shape, then the calendar, and
 * returns the trimmed text rather than a date value.
 */
#include <cctype>

#include <fmt/format.h>

#include "core/instant.hpp"
#include "core/text.hpp"
#include "flow/reconcile_store/reconcile_store.hpp"

namespace kelm::pipeline::reconcile_store {

namespace {

// Exactly YYYY-MM-DD naming a day the calendar has.
bool is_calendar_day(std::string_view t) {
    // The length test comes first, so the fixed positions read here and below are in bounds.
    if (t.size() != 10 || t[4] != '-' || t[7] != '-') return false;
    // The cast matters because isdigit is undefined for negative char values, which bytes outside
    // ASCII can be.
    for (std::size_t i : {0u, 1u, 2u, 3u, 5u, 6u, 8u, 9u})
        if (std::isdigit(static_cast<unsigned char>(t[i])) == 0) return false;
    const auto number = [&](std::size_t at, std::size_t n) {
        unsigned v = 0;
        for (std::size_t i = at; i < at + n; ++i) v = v * 10 + static_cast<unsigned>(t[i] - '0');
        return v;
    };
    const core::CivilDate date{static_cast<std::int64_t>(number(0, 4)), number(5, 2), number(8, 2)};
    // 2026-02-30 passes this range test but comes back from the round trip below as 2026-03-02, so
    // it is refused there.
    if (date.month < 1 || date.month > 12 || date.day < 1) return false;
    // The calendar's own answer: a day past the month's end rolls over.
    return core::civil_from_days(core::days_from_civil(date)) == date;
}

}  // namespace

Result<std::optional<std::string>> parse_day(const std::optional<std::string>& value) {
    if (!value) return std::nullopt;
    const std::string_view trimmed = core::trim_unicode(*value);
    if (trimmed.empty()) return std::nullopt;
    if (!is_calendar_day(trimmed)) {
        Error e(fmt::format("`day` '{}' is not a date (YYYY-MM-DD)", trimmed));
        e.status = 400;
        return fail(std::move(e));
    }
    return std::string(trimmed);
}

}  // namespace kelm::pipeline::reconcile_store
