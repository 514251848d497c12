/*
 * Turns a flow node's settings into a checked spec, and a spec with a fire time into the JSON
 * record to emit. `check_schedule_source` stops at the first setting it refuses; `parse_time_zone`
 * builds the cron expression and zone from the spec's texts. `schedule_tick_record` makes a fire
 * time out of a plain instant and hands it to `schedule_record`, so both ways to a record share
 * one layout. Nothing is kept between calls.
 */
#include "sources/schedule/schedule_source.hpp"

#include <chrono>
#include <cstdint>

#include <date/tz.h>
#include <fmt/format.h>

#include "core/instant.hpp"
#include "core/text.hpp"
#include "flow/model/id_rule.hpp"

namespace kelm::sources::schedule {
namespace {

constexpr std::string_view kPrefix = "schedule:";
constexpr std::string_view kReservedKey = "_schedule";
constexpr std::int64_t kSecsPerDay = 86400;

// The trimmed text of a setting that is a string holding more than blanks.
std::optional<std::string> filled_setting(const pipeline::model::FlowNode& node, const std::string& key) {
    const auto it = node.extra.find(key);
    // A missing key, a value of another type and a blank string all give nullopt, so a `timezone`
    // of 7 ends up as UTC and a `cron` of 5 counts as not set.
    if (it == node.extra.end() || !it->second.is_string()) return std::nullopt;
    const std::string_view text = core::trim_unicode(it->second.get_ref<const std::string&>());
    if (text.empty()) return std::nullopt;
    return std::string(text);
}

std::string date_text(const core::CivilDate& d) {
    return fmt::format("{:04}-{:02}-{:02}", d.year, d.month, d.day);
}

// Rounds toward the earlier day, where plain division rounds toward zero: -1 gives -((1 + 86399) /
// 86400) = -1, the day before the epoch.
std::int64_t floor_days(std::int64_t secs) {
    return secs >= 0 ? secs / kSecsPerDay : -((-secs + kSecsPerDay - 1) / kSecsPerDay);
}

}  // namespace

Result<ScheduleSourceSpec> check_schedule_source(const pipeline::model::FlowNode& node, std::string_view match) {
    if (!match.starts_with(kPrefix)) return fail("a schedule source's `match` must be `schedule:{id}`");
    const std::string_view id = match.substr(kPrefix.size());
    if (!pipeline::model::is_plain_name(id)) {
        return fail(fmt::format(
            "schedule id '{}' must be 1–64 characters of letters, digits, '-', '_' or '.' (match `schedule:{{id}}`; "
            "no wildcard)",
            id));
    }

    auto cron = filled_setting(node, "cron");
    if (!cron) return fail("a schedule source needs `cron` (e.g. `30 0 * * *` = 00:30 every day)");
    const auto expr = scheduler::CronExpr::parse(*cron);
    if (!expr) return fail(expr.error().message);
    std::string zone_name = filled_setting(node, "timezone").value_or("UTC");
    const auto zone = scheduler::require_zone(zone_name);
    if (!zone) return fail(std::move(zone.error()));
    // A cron can parse and still have no fire time left, as `0 0 1 1 * 2020` does. The answer
    // depends on the clock at the time of the check.
    if (scheduler::cron_upcoming(*expr, *zone, std::chrono::system_clock::now(), 1).empty())
        return fail(fmt::format("cron '{}' has no upcoming fire time (is its year in the past?)", *cron));

    nlohmann::json payload = nlohmann::json::object();
    if (const auto it = node.extra.find("payload"); it != node.extra.end() && !it->second.is_null()) {
        if (!it->second.is_object()) return fail("`payload` must be a JSON object");
        // Only the key counts, so it is refused even with a null value; `schedule_record` would
        // overwrite whatever the payload held there.
        if (it->second.contains(kReservedKey))
            return fail(fmt::format("`payload` must not use the reserved key `{}`", kReservedKey));
        payload = it->second;
    }

    return ScheduleSourceSpec{.node_id = node.id,
                              .schedule_id = std::string(id),
                              .cron = std::move(*cron),
                              .timezone = std::move(zone_name),
                              .payload = std::move(payload)};
}

Result<CompiledSchedule> parse_time_zone(const ScheduleSourceSpec& spec) {
    auto expr = scheduler::CronExpr::parse(spec.cron);
    if (!expr) return fail(std::move(expr.error()));
    // The lookup ignores blanks around the name, but the message below quotes the name as the spec
    // holds it.
    const auto* zone = scheduler::find_zone(core::trim_unicode(spec.timezone));
    if (!zone) return fail(scheduler::unknown_zone_message(spec.timezone));
    return CompiledSchedule{.expr = std::move(*expr), .zone = zone};
}

nlohmann::json schedule_record(const ScheduleSourceSpec& spec, const scheduler::ZonedFireTime& fire) {
    nlohmann::json record = spec.payload.is_object() ? spec.payload : nlohmann::json::object();
    const std::int64_t utc_secs = fire.instant.time_since_epoch().count();
    // The offset is added before the cut into days, so the dates are the zone's: 17:30 UTC on 3
    // March at +07:00 is 00:30 on the 4th.
    const std::int64_t local_secs = utc_secs + fire.offset.count();
    std::string scheduled_for = scheduler::fire_time_text(fire);
    const std::int64_t local_day = floor_days(local_secs);
    record[std::string(kReservedKey)] = {
        {"id", spec.schedule_id},
        {"cron", spec.cron},
        {"timezone", spec.timezone},
        {"scheduled_for", std::move(scheduled_for)},
        {"scheduled_for_utc", core::format_rfc3339_seconds(core::Instant{.seconds = utc_secs})},
        {"date", date_text(core::civil_from_days(local_day))},
        {"previous_date", date_text(core::civil_from_days(local_day - 1))},
    };
    return record;
}

Result<nlohmann::json> schedule_tick_record(const ScheduleSourceSpec& spec, std::chrono::system_clock::time_point at) {
    const auto* zone = scheduler::find_zone(core::trim_unicode(spec.timezone));
    if (!zone) return fail(scheduler::unknown_zone_message(spec.timezone));
    // The offset is looked up for this very instant, since summer time changes it.
    const auto instant = std::chrono::floor<std::chrono::seconds>(at);
    return schedule_record(spec, scheduler::ZonedFireTime{instant, zone->get_info(instant).offset});
}

}  // namespace kelm::sources::schedule
