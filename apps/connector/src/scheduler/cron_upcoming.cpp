#include "scheduler/cron_upcoming.hpp"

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

}  // namespace kelm::scheduler
