// The app data sources and actions that read and act through the other
// services' API bodies: dead letters, printers, line assurance, cases,
// approvals, posting modes and reconcile reports; case and approval
// actions. They sit with the routes because they reuse those bodies, so
// the rules of the REST routes (redaction, who may decide, allowed status
// words) hold for apps too.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "api/api_state.hpp"
#include "api/api_types.hpp"
#include "apps/records/app_error.hpp"
#include "apps/records/record_helpers.hpp"
#include "apps/runtime/on_pool.hpp"
#include "apps/runtime/runtime_env.hpp"

namespace kelm::api::routes {

// A day filter: absent, or a real calendar date written YYYY-MM-DD with two
// digits each for month and day.
bool app_day_is_date(std::string_view text);

// A text that is an optional sign and decimal digits within the signed
// 64-bit range, as it stands; none otherwise.
std::optional<std::int64_t> app_decimal_id(std::string_view text);

// A service body's reply, run on the blocking pool; a failure reply becomes
// the app error its status names.
template <class Body>
boost::asio::awaitable<std::expected<nlohmann::json, apps::records::AppError>> app_service_reply(
    const ApiState& state, Body body) {
    apps::runtime::RuntimeEnv pool;
    if (state) pool.blocking = state->blocking;
    auto work = [body = std::move(body)]() -> std::expected<nlohmann::json, apps::records::AppError> {
        ApiReply reply = body();
        if (reply.status != 200)
            return std::unexpected(
                apps::records::app_error_from_reply(static_cast<std::uint16_t>(reply.status), std::move(reply.body)));
        return std::move(reply.body);
    };
    co_return co_await apps::runtime::on_pool(pool, std::move(work));
}

apps::runtime::MoreSources operations_sources(ApiState state);
apps::runtime::MoreActions operations_actions(ApiState state);

}  // namespace kelm::api::routes
