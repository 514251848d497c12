// The routes through which the dashboard runs a published app: its
// role-trimmed runtime view, one data source, one action (a sequence step by
// step). The checks run in a fixed order so that a refusal never tells a
// caller more than its role may know.
#pragma once

#include <string>
#include <string_view>
#include <variant>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "api/api_types.hpp"
#include "api/router.hpp"
#include "apps/runtime/runtime_env.hpp"
#include "apps/store/apps_file.hpp"
#include "iam/identity.hpp"

namespace kelm::api::routes {

// The copy of an app a request works on.
struct ChosenApp {
    nlohmann::json definition;
    std::uint64_t rev = 0;
};

// By slug (the first entry in id order), else by id; the draft for editors
// when asked, else the published copy; then the app's own role. The refusal
// is a finished reply.
std::variant<ChosenApp, ApiReply> find_app_for_caller(const apps::AppsFile& store, std::string_view segment,
                                                      bool draft, const iam::Identity& caller);

// What the runtime reaches of the running service.
apps::runtime::RuntimeEnv app_runtime_env(const ApiState& state);

struct AppsRuntimeApi {
    static ApiReply runtime(const ApiState& state, const iam::Identity& caller, std::string_view slug, bool draft);
    static boost::asio::awaitable<ApiReply> data(ApiState state, iam::Identity caller, std::string slug,
                                                 std::string source, bool draft, std::string body);
    static boost::asio::awaitable<ApiReply> action(ApiState state, iam::Identity caller, apps::runtime::AuditSet audit,
                                                   std::string slug, std::string action, bool draft,
                                                   std::string body);
};

// The routes' work, mounted by the apps group.
http::Response app_runtime_route(RouteCall& call);
void app_data_route(RouteCall& call, ReplyFn done);
void app_action_route(RouteCall& call, ReplyFn done);

}  // namespace kelm::api::routes
