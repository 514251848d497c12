/*
 * Turns the raw texts of a traceability query into a job-log filter. build_job_filter trims each
 * text, drops blank ones and passes the two time bounds through parse_time_bound, which yields UTC
 * texts in the job log's own format. The first bound that does not read ends the build with its
 * message.
 */
#include "assurance/engine/trace_filter.hpp"

#include <algorithm>
#include <chrono>
#include <limits>

#include <date/tz.h>
#include <fmt/format.h>

#include "assurance/engine/report_zone.hpp"
#include "core/text.hpp"

namespace kelm::assurance {

namespace {

// Absent, empty and whitespace-only texts all come back as nullopt, so a blank parameter does not
// filter for an empty value.
std::optional<std::string> trimmed(const std::optional<std::string>& text) {
    if (!text) return std::nullopt;
    const auto t = core::trim_unicode(*text);
    if (t.empty()) return std::nullopt;
    return std::string(t);
}

}  // namespace

Result<std::string> parse_time_bound(std::string_view raw, std::string_view timezone, bool end) {
    const auto text = core::trim_unicode(raw);
    const auto refused = [&] {
        return fail(fmt::format("'{}' is not a date (YYYY-MM-DD) or an RFC 3339 timestamp", text));
    };
    // A plain date has ten characters, so anything longer is judged as a timestamp. It names an
    // exact instant, so neither `timezone` nor `end` changes it.
    if (text.size() > 10) {
        std::string stamp(text);
        // The strict parser gets a 'T' where the text has a space between date and time, so
        // "2024-05-01 08:00:00Z" is accepted.
        if (stamp[10] == ' ') stamp[10] = 'T';
        auto at = core::parse_rfc3339_strict(stamp);
        if (!at) return refused();
        return printer::job_log_time(*at);
    }
    auto day = read_plain_date(text);
    if (!day) return refused();
    if (end) {
        // Going through sys_days carries over month and year ends: 2024-12-31 becomes 2025-01-01.
        day = date::year_month_day(date::sys_days(*day) + date::days(1));
        // The day after 9999-12-31 would need a five-digit year, which the log's time format has
        // no room for.
        if (day->year() > date::year(9999)) return refused();
    }
    // The day starts where the line report's day does: a midnight the clock
    // skips is the first instant of the day, not midnight read as UTC, which
    // in such a zone moved the bound hours off and left jobs out of a recall.
    return printer::job_log_time(zone_to_utc(report_zone(timezone), date::local_days(*day)));
}

Result<JobFilter> build_job_filter(const TraceQuery& query, std::string_view timezone) {
    JobFilter f;
    f.batch = trimmed(query.batch);
    f.lot = trimmed(query.lot);
    f.order_ref = trimmed(query.order);
    f.product = trimmed(query.product);
    f.line = trimmed(query.line);
    f.printer_id = trimmed(query.printer);
    f.code = trimmed(query.code);
    f.status = trimmed(query.status);
    f.verify_state = trimmed(query.verify);
    if (auto from = trimmed(query.from)) {
        auto bound = parse_time_bound(*from, timezone, false);
        if (!bound) return fail(std::move(bound.error()));
        f.since = std::move(*bound);
    }
    if (auto to = trimmed(query.to)) {
        auto bound = parse_time_bound(*to, timezone, true);
        if (!bound) return fail(std::move(bound.error()));
        f.until = std::move(*bound);
    }
    f.before_id = query.before;
    constexpr auto kMax = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
    // The minimum keeps the cast from overflowing into a negative limit. An explicit 0 stays 0
    // here; only a missing limit gets the default.
    f.limit = query.limit ? static_cast<std::int64_t>(std::min(*query.limit, kMax)) : kDefaultTraceLimit;
    return f;
}

}  // namespace kelm::assurance
