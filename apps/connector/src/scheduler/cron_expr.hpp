// Cron schedules: the parsed form of a schedule text and the search for its
// next fire time in a time zone. Used by polling sources, the adapters' cron
// scheduler and the flow's schedule sources.
#pragma once

#include <bitset>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.hpp"

namespace date {
class time_zone;
}

namespace kelm::scheduler {

class CronExpr {
public:
    // Reads a schedule text (callers trim it first): five fields
    // "minute hour day-of-month month day-of-week", an optional sixth field
    // for the year, or one of @yearly, @monthly, @weekly, @daily, @hourly.
    // Fails with "invalid cron expression '{text}': {reason}".
    static Result<CronExpr> parse(std::string_view text);

    // The first fire time strictly after `after`, with the fields read as
    // wall-clock time in `zone` (UTC when null); none when the schedule has
    // no further fire time (its years are all in the past, or its days never
    // occur).
    std::optional<std::chrono::sys_seconds> next_after(std::chrono::sys_seconds after,
                                                       const date::time_zone* zone = nullptr) const;
    // The same for a finer time point: fire times are whole seconds, so the
    // result is always later than `after`.
    std::optional<std::chrono::sys_seconds> next_after(std::chrono::system_clock::time_point after,
                                                       const date::time_zone* zone = nullptr) const;

    // The text as given to parse.
    const std::string& text() const { return text_; }

    static constexpr int kMinYear = 1970;
    static constexpr int kMaxYear = 2099;

private:
    friend struct CronFieldReader;
    bool day_matches(int year, unsigned month, unsigned day, unsigned weekday) const;

    std::string text_;
    std::bitset<60> minutes_;
    std::bitset<24> hours_;
    std::bitset<32> days_of_month_;  // bits 1..31
    std::bitset<13> months_;         // bits 1..12
    std::bitset<7> days_of_week_;    // 0 = Sunday
    std::bitset<kMaxYear - kMinYear + 1> years_;
    bool any_year_ = true;  // no year field: every year matches
    bool dom_restricted_ = false;
    bool dow_restricted_ = false;
};

// The zone named exactly `name` in the system's IANA database (case matters),
// or null when there is none. "UTC" is always found.
const date::time_zone* find_zone(std::string_view name);
// The same, failing with `unknown_zone_message(name)`.
Result<const date::time_zone*> require_zone(std::string_view name);
// "unknown time zone '<name>' (use an IANA name such as Asia/Jakarta or UTC)"
std::string unknown_zone_message(std::string_view name);

}  // namespace kelm::scheduler
