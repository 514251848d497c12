#include "api/routes/schedules.hpp"

#include <algorithm>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "api/http_util.hpp"
#include "api/request_readers.hpp"
#include "api/routes/route_mount.hpp"
#include "core/record_read.hpp"
#include "core/text.hpp"
#include "engine/executor/executor.hpp"
#include "engine/schedule/schedule_runner.hpp"
#include "scheduler/cron_expr.hpp"
#include "scheduler/cron_upcoming.hpp"

namespace kelm::core {
template Result<api::routes::PreviewReq> read_value<api::routes::PreviewReq>(ValueSource&, NullPolicy);
}  // namespace kelm::core

namespace kelm::api::routes {

namespace {

constexpr std::size_t kListedRuns = 3;
constexpr std::uint64_t kDefaultPreviewRuns = 5;
constexpr std::uint64_t kMaxPreviewRuns = 20;

nlohmann::json fire_times(const std::vector<scheduler::ZonedFireTime>& fires) {
    nlohmann::json out = nlohmann::json::array();
    for (const auto& fire : fires) out.push_back(scheduler::fire_time_text(fire));
    return out;
}

nlohmann::json last_tick_json(const std::optional<pipeline::schedule::ScheduleStatus>& last) {
    if (!last) return nullptr;
    return nlohmann::json{
        {"scheduled_for", last->scheduled_for},
        {"result", last->result},
        {"error", last->error ? nlohmann::json(*last->error) : nlohmann::json()},
        {"invocation_id", last->invocation_id ? nlohmann::json(*last->invocation_id) : nlohmann::json()},
    };
}

}  // namespace

ApiReply SchedulesApi::list(const ApiState& state, std::chrono::system_clock::time_point now) {
    nlohmann::json schedules = nlohmann::json::array();
    auto engine = require_executor(state);
    if (!engine) return ApiReply{200, nlohmann::json{{"schedules", std::move(schedules)}}};
    for (const auto& spec : pipeline::schedule::collect_schedule_specs(**engine)) {
        nlohmann::json next_runs = nlohmann::json::array();
        auto expr = scheduler::CronExpr::parse(spec.cron);
        const auto* zone = scheduler::find_zone(spec.timezone);
        // A schedule that cannot be read is still listed, with no fire times.
        if (expr && zone != nullptr) next_runs = fire_times(scheduler::cron_upcoming(*expr, zone, now, kListedRuns));
        schedules.push_back({
            {"node_id", spec.node_id},
            {"match", "schedule:" + spec.schedule_id},
            {"id", spec.schedule_id},
            {"cron", spec.cron},
            {"timezone", spec.timezone},
            {"next_runs", std::move(next_runs)},
            {"last", last_tick_json(pipeline::schedule::ScheduleRunner::last_tick(spec.node_id))},
        });
    }
    return ApiReply{200, nlohmann::json{{"schedules", std::move(schedules)}}};
}

ApiReply SchedulesApi::preview(const PreviewReq& req, std::chrono::system_clock::time_point now) {
    const std::uint64_t count = std::clamp<std::uint64_t>(req.count.value_or(kDefaultPreviewRuns), 1, kMaxPreviewRuns);
    const std::string cron(core::trim_unicode(req.cron));
    auto expr = scheduler::CronExpr::parse(cron);
    if (!expr) return api_error(422, expr.error().message);
    std::string zone_name = "UTC";
    if (req.timezone && !core::trim_unicode(*req.timezone).empty())
        zone_name = std::string(core::trim_unicode(*req.timezone));
    const auto* zone = scheduler::find_zone(zone_name);
    // The message quotes the zone as sent, spaces and all.
    if (zone == nullptr) return api_error(422, scheduler::unknown_zone_message(req.timezone.value_or(zone_name)));
    const auto fires = scheduler::cron_upcoming(*expr, zone, now, count);
    if (fires.empty()) return api_error(422, fmt::format("cron '{}' has no upcoming fire time", req.cron));
    return ApiReply{200, nlohmann::json{{"ok", true}, {"next_runs", fire_times(fires)}}};
}

void mount_schedules_routes(RouteMount& mount) {
    mount.on("GET", "/api/schedules", [](RouteCall& call) {
        return to_response(SchedulesApi::list(call.state, std::chrono::system_clock::now()));
    });
    mount.on("POST", "/api/schedules/preview", [](RouteCall& call) {
        auto req = read_json_body<PreviewReq>(call.request);
        if (!req) return std::move(req.error());
        return to_response(SchedulesApi::preview(*req, std::chrono::system_clock::now()));
    });
}

}  // namespace kelm::api::routes
