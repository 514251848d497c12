// The deployed schedule sources with their next fire times and last tick,
// and a preview of any cron expression's next fire times. Read-only.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "api/api_state.hpp"
#include "api/api_types.hpp"
#include "core/record.hpp"

namespace kelm::api::routes {

class RouteMount;

struct PreviewReq {
    std::string cron;
    std::optional<std::string> timezone;
    std::optional<std::uint64_t> count;
};

struct SchedulesApi {
    // 200 {"schedules": [...]}: empty while the flow engine has not started.
    static ApiReply list(const ApiState& state, std::chrono::system_clock::time_point now);
    // 200 {"next_runs", "ok"}, or 422 with the expression's, the zone's or
    // the empty schedule's message.
    static ApiReply preview(const PreviewReq& req, std::chrono::system_clock::time_point now);
};

void mount_schedules_routes(RouteMount& mount);

}  // namespace kelm::api::routes

namespace kelm::core {

template <>
struct RecordInfo<api::routes::PreviewReq> {
    using C = api::routes::PreviewReq;
    static constexpr std::string_view name = "PreviewReq";
    static constexpr auto unknown_keys = UnknownKeys::ignore;
    static inline const auto fields =
        FieldList{field("cron", &C::cron).required(), field("timezone", &C::timezone), field("count", &C::count)};
};

extern template Result<api::routes::PreviewReq> read_value<api::routes::PreviewReq>(ValueSource&, NullPolicy);

}  // namespace kelm::core
