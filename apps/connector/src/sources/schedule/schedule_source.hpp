// Schedule sources of a flow: source nodes whose `match` is `schedule:{id}`
// emit one record each time their cron schedule fires. The node is checked
// when the flow is deployed; the schedule runner compiles the checked spec
// and builds each firing's record here.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/error.hpp"
#include "flow/model/flow_doc.hpp"
#include "scheduler/cron_expr.hpp"
#include "scheduler/cron_upcoming.hpp"

namespace kelm::sources::schedule {

struct ScheduleSourceSpec {
    std::string node_id;
    std::string schedule_id;                            // the `{id}` of the match
    std::string cron;                                   // trimmed
    std::string timezone;                               // trimmed IANA name; "UTC" when not set
    nlohmann::json payload = nlohmann::json::object();  // never holds "_schedule"
};

// The node's `cron`, `timezone` and `payload` settings, checked; the first
// failure's message carries no label.
Result<ScheduleSourceSpec> check_schedule_source(const pipeline::model::FlowNode& node, std::string_view match);

struct CompiledSchedule {
    scheduler::CronExpr expr;
    const date::time_zone* zone = nullptr;
};

// A checked schedule source's cron text and time zone, compiled for the runner.
Result<CompiledSchedule> parse_time_zone(const ScheduleSourceSpec& spec);

// The record one firing emits: the payload's members and "_schedule" with
// the schedule id, cron text, zone name, the fire time in the zone and in
// UTC, and the local date and the day before it.
nlohmann::json schedule_record(const ScheduleSourceSpec& spec, const scheduler::ZonedFireTime& fire);

// The record a tick of the schedule at `at` (whole seconds counted) would
// emit; fails with `unknown_zone_message` when the zone is unknown.
Result<nlohmann::json> schedule_tick_record(const ScheduleSourceSpec& spec, std::chrono::system_clock::time_point at);

}  // namespace kelm::sources::schedule
