// The data-source runner: one named source of a published app read for one
// caller. The kinds served here read records, lookup tables, business
// events, a flow's outcome and live machine readings; the operations kinds
// are reached through `RuntimeEnv::more_sources`.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "apps/records/app_error.hpp"
#include "apps/runtime/data_request.hpp"
#include "apps/runtime/runtime_env.hpp"
#include "core/instant.hpp"
#include "iam/identity.hpp"

namespace kelm::apps::runtime {

using records::AppError;

// An RFC 3339 time, or a YYYY-MM-DD day at 00:00 UTC.
std::expected<core::Instant, AppError> parse_app_date(std::string_view text);

// The `collection` kind's filters: the source's (templates evaluated, null
// and "" skipped), then the request's replacing those of the same name,
// except a source filter that reads `user`: that one binds, so a caller
// cannot lift a per-user scope by sending a filter of its own. None when
// such a filter gives no text, number or boolean for this caller (a token
// has no e-mail): no record is then the caller's, rather than all of them.
std::optional<std::vector<std::pair<std::string, nlohmann::json>>> collection_filters(
    const nlohmann::json& source, const nlohmann::json& context, const nlohmann::json& request_filters);

boost::asio::awaitable<std::expected<nlohmann::json, AppError>> data_source(RuntimeEnv env, nlohmann::json app,
                                                                            std::string name, DataReq request,
                                                                            iam::Identity caller);

}  // namespace kelm::apps::runtime
