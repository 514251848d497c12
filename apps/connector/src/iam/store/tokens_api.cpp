/*
 * Turns requests about users and named tokens into identity store calls, and their results into a
 * status with a JSON body. Input is checked first and refused with 400; a store error becomes 500
 * and an id the store does not find 404. The handlers keep no state: they write to the caller's
 * audit object, update and create before the store call, revoke after it.
 */
#include "iam/store/tokens_api.hpp"

namespace kelm::iam {

api::ApiResult iam_error(int status, std::string message) {
    return api::ApiResult{status, nlohmann::json{{"error", std::move(message)}}};
}

api::ApiResult UsersApi::list(IamStore& store) {
    auto users = store.list_users();
    if (!users) return iam_error(500, users.error().message);
    nlohmann::json out = nlohmann::json::array();
    for (const auto& user : *users) out.push_back(user_view(user));
    return api::ApiResult{200, nlohmann::json{{"users", std::move(out)}}};
}

api::ApiResult UsersApi::update(IamStore& store, const std::string& id, const nlohmann::json& body,
                                nlohmann::json& audit) {
    constexpr std::string_view kSend = "send role_override and/or disabled";
    if (!body.is_object()) return iam_error(400, std::string(kSend));
    // Two levels of optional: an empty outer one leaves the override alone, an empty inner one
    // (JSON null) clears it, and a role sets it.
    std::optional<RoleOverrideChange> role_override;
    if (const auto it = body.find("role_override"); it != body.end()) {
        if (it->is_string()) {
            const auto role = Role::parse(it->get<std::string>());
            if (!role) return iam_error(400, "role_override must be viewer, operator, editor or admin");
            role_override = RoleOverrideChange{*role};
        } else if (it->is_null()) {
            role_override = RoleOverrideChange{std::nullopt};
        } else {
            return iam_error(400, "role_override must be a role name or null");
        }
    }
    std::optional<bool> disabled;
    if (const auto it = body.find("disabled"); it != body.end()) {
        if (!it->is_boolean()) return iam_error(400, "disabled must be true or false");
        disabled = it->get<bool>();
    }
    // Tests presence, not value: {"disabled": false} is a valid change and passes.
    if (!role_override && !disabled) return iam_error(400, std::string(kSend));
    // Filled only once the whole body has passed, so a refused body adds nothing, while a 404 or
    // 500 still records what was asked.
    if (role_override)
        audit["role_override"] =
            role_override->role ? nlohmann::json(role_override->role->as_str()) : nlohmann::json(nullptr);
    if (disabled) audit["disabled"] = *disabled;

    auto user = store.update_user(id, role_override, disabled);
    if (!user) return iam_error(500, user.error().message);
    if (!*user) return iam_error(404, "unknown user");
    return api::ApiResult{200, user_view(**user)};
}

api::ApiResult TokensApi::list(IamStore& store) {
    auto tokens = store.list_tokens();
    if (!tokens) return iam_error(500, tokens.error().message);
    nlohmann::json out = nlohmann::json::array();
    for (const auto& token : *tokens) out.push_back(api_token_to_json(token));
    return api::ApiResult{200, nlohmann::json{{"tokens", std::move(out)}}};
}

api::ApiResult TokensApi::create(IamStore& store, const CreateTokenBody& body, const std::string& creator,
                                 std::int64_t now_ms, nlohmann::json& audit) {
    // The role is checked before the days, so a request with both wrong hears about the role.
    const auto role = Role::parse(body.role);
    if (!role) return iam_error(400, "role must be viewer, operator, editor or admin");
    std::optional<std::int64_t> expires_at;
    if (body.expires_in_days) {
        const std::uint32_t days = *body.expires_in_days;
        if (days < 1 || days > 3650) return iam_error(400, "expires_in_days must be between 1 and 3650");
        // Widened before multiplying: 3650 days are 315,360,000,000 ms, far beyond 32 bits.
        expires_at = now_ms + static_cast<std::int64_t>(days) * 86'400'000;
    }
    // The name goes in as sent, before the store checks it, so a refused name is audited too; the
    // role goes in as parsed.
    audit["name"] = body.name;
    audit["role"] = role->as_str();
    audit["expires_at"] = expires_at ? nlohmann::json(*expires_at) : nlohmann::json(nullptr);

    auto made = store.create_token(body.name, *role, creator, expires_at);
    if (!made) {
        // The name checks are the caller's fault; a failing store is ours.
        const int status = made.error().status == kTokenRequestInvalid ? 400 : 500;
        return iam_error(status, made.error().message);
    }
    // The plain token leaves these handlers only in this reply; list sends just the info view.
    return api::ApiResult{201, nlohmann::json{{"token", made->plain}, {"info", api_token_to_json(made->info)}}};
}

api::ApiResult TokensApi::revoke(IamStore& store, const std::string& id, nlohmann::json& audit) {
    auto token = store.revoke_token(id);
    if (!token) return iam_error(500, token.error().message);
    if (!*token) return iam_error(404, "unknown token");
    // The name is known only from the token the store returns, so an unknown id leaves audit
    // untouched.
    audit["name"] = (*token)->name;
    return api::ApiResult{200, nlohmann::json{{"ok", true}}};
}

}  // namespace kelm::iam
