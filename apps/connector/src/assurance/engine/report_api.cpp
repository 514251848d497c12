/*
 * Builds the line report of one day: the request's day and shift texts become UTC windows, and
 * these go with the job log and the configured printers to build_line_report. A running engine is
 * needed first, since its settings supply the time zone and the shifts. The input is checked
 * before any work is posted, so a bad day or shift is answered without touching the job log. The
 * report itself is built on the pool, from values the task owns.
 */
#include <fmt/format.h>

#include "assurance/engine/assurance_api.hpp"
#include "assurance/engine/assurance_engine.hpp"
#include "core/text.hpp"

namespace kelm::assurance {

namespace {

std::string configured_names(const std::vector<ShiftConfig>& shifts) {
    if (shifts.empty()) return "none";
    std::string out;
    for (const auto& s : shifts) out += (out.empty() ? "" : ", ") + s.name;
    return out;
}

AssuranceResult<std::vector<ReportWindowSpec>> report_windows(const std::vector<ShiftConfig>& shifts,
                                                              const std::optional<std::string>& shift,
                                                              const date::time_zone* zone, date::year_month_day day) {
    // A missing shift and a blank one both end up empty here and select the whole day; " night "
    // finds the shift "night".
    const std::string wanted(core::trim_unicode(shift ? std::string_view(*shift) : std::string_view()));
    std::vector<ReportWindowSpec> out;
    if (!wanted.empty()) {
        for (std::size_t i = 0; i < shifts.size(); ++i) {
            // Names must match exactly, case included; with duplicate names the first one
            // configured wins.
            if (shifts[i].name != wanted) continue;
            auto window = shift_window(shifts, i, zone, day);
            if (!window) return bad_request(std::move(window.error().message));
            out.push_back(std::move(*window));
            return out;
        }
        return bad_request(fmt::format("no shift '{}' (configured: {})", wanted, configured_names(shifts)));
    }
    // The day window comes first, then the shifts in configured order. One shift with unreadable
    // bounds fails the whole request instead of being left out.
    out.push_back(day_window(zone, day));
    for (std::size_t i = 0; i < shifts.size(); ++i) {
        auto window = shift_window(shifts, i, zone, day);
        if (!window) return bad_request(std::move(window.error().message));
        out.push_back(std::move(*window));
    }
    return out;
}

}  // namespace

boost::asio::awaitable<AssuranceResult<LineReport>> AssuranceApi::line_report(std::optional<std::string> day,
                                                                              std::optional<std::string> shift,
                                                                              std::optional<std::string> line) const {
    auto engine = running_engine();
    if (!engine) co_return std::unexpected(std::move(engine.error()));
    const AssuranceConfig settings = (*engine)->settings();
    const auto* zone = report_zone(settings.timezone);
    const auto now = core::Instant::now();

    const std::string day_text(core::trim_unicode(day ? std::string_view(*day) : std::string_view()));
    // Today in the report zone, not in UTC, is the default. A given day replaces it even when
    // unreadable, so a mistyped date is refused and not silently answered with today's report.
    std::optional<date::year_month_day> date = local_date(zone, now);
    if (!day_text.empty()) date = read_plain_date(day_text);
    if (!date) co_return bad_request(fmt::format("day '{}' is not YYYY-MM-DD", day_text));

    auto windows = report_windows(settings.shifts, shift, zone, *date);
    if (!windows) co_return std::unexpected(std::move(windows.error()));

    std::vector<printer::LinePrinters> configured;
    // Without a printer registry the list stays empty and the report is still built.
    if (auto registry = printer::printer_registry()) configured = (*registry)->printers_by_line();

    // The task captures copies or moved values, no references to this frame, and uses the same
    // `now` that chose the default day.
    co_return co_await on_pool([log = (*engine)->job_log(), timezone = settings.timezone, d = *date,
                                w = std::move(*windows), c = std::move(configured), line,
                                now] { return build_line_report(*log, timezone, d, w, c, line, now); });
}

}  // namespace kelm::assurance
