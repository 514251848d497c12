/*
 * Turns the users requests into calls on the identity store and the results into JSON replies. A
 * PUT body passes through three stages: a lenient read that keeps the kind of each member, checks
 * that answer the first wrong one, and a single store update with what is left. The audit object
 * travels alongside and is filled between the checks and the update. Each mounted handler resolves
 * the identity stores first and returns their refusal unchanged.
 */
#include "api/routes/users.hpp"

#include "api/http_util.hpp"
#include "api/request_readers.hpp"
#include "api/routes/route_mount.hpp"
#include "core/record.hpp"
#include "core/record_lenient.hpp"
#include "iam/store/identity_stores.hpp"

namespace kelm::api::routes {
namespace {

// The members are read whatever their kind: the handler answers a wrong one
// in its own words.
struct UpdateUserBody {
    // The kind decides what happens: absent leaves the override alone, null clears it, a string is
    // parsed as a role, and any other kind is refused.
    core::Lenient<std::string> role_override;
    core::Lenient<bool> disabled;
};

}  // namespace
}  // namespace kelm::api::routes

namespace kelm::core {
// The specialization has to stand in this namespace and ahead of the read in update that uses it,
// which is why the routes namespace is closed above and reopened below.
template <>
struct RecordInfo<api::routes::UpdateUserBody> {
    using R = api::routes::UpdateUserBody;
    static constexpr std::string_view name = "UpdateUser";
    static constexpr auto unknown_keys = UnknownKeys::ignore;
    static inline const auto fields = FieldList{field("role_override", &R::role_override).reader(read_lenient_string),
                                                 field("disabled", &R::disabled).reader(read_lenient_bool)};
};
}  // namespace kelm::core

namespace kelm::api::routes {

ApiReply UsersApi::list(iam::IamStore& store) {
    auto users = store.list_users();
    if (!users) return iam_error(500, users.error().message);
    nlohmann::json out = nlohmann::json::array();
    for (const auto& user : *users) out.push_back(iam::user_view(user));
    return ApiReply{200, nlohmann::json{{"users", std::move(out)}}};
}

ApiReply UsersApi::update(iam::IamStore& store, const std::string& id, const nlohmann::json& body,
                          nlohmann::json& audit) {
    constexpr std::string_view kSend = "send role_override and/or disabled";
    // Only a body that is not an object fails to read.
    const auto record = core::read_json_value<UpdateUserBody>(body);
    if (!record) return iam_error(400, std::string(kSend));
    using Kind = core::Lenient<std::string>::Kind;
    // Two levels of optional: an empty outer one means the override is not touched, while a change
    // holding no role means it is cleared.
    std::optional<iam::RoleOverrideChange> role_override;
    switch (record->role_override.kind) {
        case Kind::absent: break;
        case Kind::value: {
            const auto role = iam::Role::parse(record->role_override.value);
            if (!role) return iam_error(400, "role_override must be viewer, operator, editor or admin");
            role_override = iam::RoleOverrideChange{*role};
            break;
        }
        case Kind::null: role_override = iam::RoleOverrideChange{std::nullopt}; break;
        case Kind::other: return iam_error(400, "role_override must be a role name or null");
    }
    std::optional<bool> disabled;
    if (record->disabled.present()) {
        const bool* flag = record->disabled.get();
        // The pointer is tested, not the flag, so a sent false counts as a valid value.
        if (flag == nullptr) return iam_error(400, "disabled must be true or false");
        disabled = *flag;
    }
    if (!role_override && !disabled) return iam_error(400, std::string(kSend));
    // Filled only once every check has passed, so a refused body leaves the audit empty, and ahead
    // of the store call, so a failed update still shows what was asked.
    if (role_override)
        audit["role_override"] =
            role_override->role ? nlohmann::json(role_override->role->as_str()) : nlohmann::json(nullptr);
    if (disabled) audit["disabled"] = *disabled;

    auto user = store.update_user(id, role_override, disabled);
    if (!user) return iam_error(500, user.error().message);
    // The store answers in two layers: an error is a 500, a success without a user is an unknown
    // id.
    if (!*user) return iam_error(404, "unknown user");
    return ApiReply{200, iam::user_view(**user)};
}

void mount_users_routes(RouteMount& mount) {
    mount.on("GET", "/api/auth/users", [](RouteCall& call) {
        auto stores = identity_stores(call);
        if (!stores) return std::move(stores.error());
        return to_response(UsersApi::list(*(*stores)->store));
    });
    mount.on("PUT", "/api/auth/users/{id}", [](RouteCall& call) {
        auto stores = identity_stores(call);
        if (!stores) return std::move(stores.error());
        auto body = read_json_body_value(call.request);
        if (!body) return std::move(body.error());
        nlohmann::json audit = nlohmann::json::object();
        auto reply = UsersApi::update(*(*stores)->store, path_value(call, "id"), *body, audit);
        // Runs whatever status the update returned, 404 and 500 included.
        add_to_audit(call, audit);
        return to_response(reply);
    });
}

}  // namespace kelm::api::routes
