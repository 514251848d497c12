#include "scheduler/cron_upcoming.hpp"

#include <cstdint>
#include <cstdlib>

#include <fmt/format.h>

#include "core/instant.hpp"

#include <date/tz.h>

namespace kelm::scheduler {

std::vector<ZonedFireTime> cron_upcoming(const CronExpr& expr, const date::time_zone* zone,
                                         std::chrono::system_clock::time_point after, std::size_t count) {
    std::vector<ZonedFireTime> out;
    if (count == 0) return out;
    // Callers ask for a handful; a huge count must not reserve memory up front.
    std::optional<std::chrono::sys_seconds> next = expr.next_after(after, zone);
    while (next && out.size() < count) {
        const std::chrono::seconds offset = zone ? zone->get_info(*next).offset : std::chrono::seconds{0};
        out.push_back({*next, offset});
        if (out.size() < count) next = expr.next_after(*next, zone);
    }
    return out;
}

std::string fire_time_text(const ZonedFireTime& fire) {
    const std::int64_t local_secs = fire.instant.time_since_epoch().count() + fire.offset.count();
    // The local wall-clock time written as if it were UTC, then its offset.
    std::string text = core::format_rfc3339_seconds(core::Instant{.seconds = local_secs});
    text.pop_back();  // the "Z"
    const std::int64_t minutes = fire.offset.count() / 60;
    const std::int64_t magnitude = std::llabs(minutes);
    text += fmt::format("{}{:02}:{:02}", minutes < 0 ? '-' : '+', magnitude / 60, magnitude % 60);
    return text;
}

}  // namespace kelm::scheduler
