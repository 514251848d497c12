// The next fire times of a cron schedule in its time zone, as the schedule
// loop, the flow check of schedule sources, the pollers' timers and the
// schedules API list them.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>
#include <vector>

#include "scheduler/cron_expr.hpp"

namespace kelm::scheduler {

// A fire time with the UTC offset the zone had in force at that instant;
// its wall-clock time is `instant + offset`.
struct ZonedFireTime {
    std::chrono::sys_seconds instant;
    std::chrono::seconds offset{0};
    bool operator==(const ZonedFireTime&) const = default;
};

// The first `count` fire times of `expr` in `zone` (UTC when null) later
// than `after`, ascending; fewer, possibly none, when the schedule runs out.
std::vector<ZonedFireTime> cron_upcoming(const CronExpr& expr, const date::time_zone* zone,
                                         std::chrono::system_clock::time_point after, std::size_t count);

// The fire time as RFC 3339 wall-clock text in its zone, to the second, with
// the zone's offset as +HH:MM or -HH:MM (never "Z").
std::string fire_time_text(const ZonedFireTime& fire);

}  // namespace kelm::scheduler
