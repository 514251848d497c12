// The single sign-on users routes over the identity store: list users, and
// change a user's role override or disable them. What a handler adds to
// `audit` goes into the request's audit detail.
#pragma once

#include <string>

#include <nlohmann/json.hpp>

#include "api/api_types.hpp"
#include "iam/store/iam_store.hpp"

namespace kelm::api::routes {

class RouteMount;

struct UsersApi {
    // GET /api/auth/users: 200 {"users": [...]}.
    static ApiReply list(iam::IamStore& store);
    // PUT /api/auth/users/{id} with any JSON body: role_override (a role name
    // or null) and/or disabled, each checked in that order with its own
    // message; anything else is "send role_override and/or disabled".
    static ApiReply update(iam::IamStore& store, const std::string& id, const nlohmann::json& body,
                           nlohmann::json& audit);
};

void mount_users_routes(RouteMount& mount);

}  // namespace kelm::api::routes
