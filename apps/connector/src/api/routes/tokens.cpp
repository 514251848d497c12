/*
 * Lists, creates and revokes named API tokens over HTTP. Each route handler first obtains the
 * identity stores, returning their error if there are none, then calls a static method that works
 * on the store and plain values, so that method needs no request. The create and revoke handlers
 * pass a JSON object along and add it to the audit detail whatever the reply's status, so what a
 * refused call had filled in is kept too.
 */
#include "api/routes/tokens.hpp"

#include "api/http_util.hpp"
#include "api/request_readers.hpp"
#include "api/routes/route_mount.hpp"
#include "core/instant.hpp"
#include "iam/identity.hpp"
#include "iam/store/identity_stores.hpp"

namespace kelm::api::routes {

ApiReply TokensApi::list(iam::IamStore& store) {
    auto tokens = store.list_tokens();
    if (!tokens) return iam_error(500, tokens.error().message);
    nlohmann::json out = nlohmann::json::array();
    for (const auto& token : *tokens) out.push_back(iam::api_token_to_json(token));
    return ApiReply{200, nlohmann::json{{"tokens", std::move(out)}}};
}

ApiReply TokensApi::create(iam::IamStore& store, const CreateTokenBody& body, const std::string& creator,
                           const std::optional<std::string>& creator_user,
                           const std::optional<std::string>& creator_account, std::int64_t now_ms,
                           nlohmann::json& audit) {
    // The role is checked before the expiry, so a body wrong in both gets the role message.
    const auto role = iam::Role::parse(body.role);
    if (!role) return iam_error(400, "role must be viewer, operator, editor or admin");
    std::optional<std::int64_t> expires_at;
    if (body.expires_in_days) {
        const std::uint32_t days = *body.expires_in_days;
        if (days < 1 || days > 3650) return iam_error(400, "expires_in_days must be between 1 and 3650");
        // The cast widens before multiplying, since 3650 days make 315'360'000'000 ms, far beyond
        // 32 bits. Without expires_in_days the value stays empty and is audited as null.
        expires_at = now_ms + static_cast<std::int64_t>(days) * 86'400'000;
    }
    // Filled before the store is asked, so a refusal by the store still leaves the attempt's
    // details in the audit, while the two 400 replies above leave it empty. The name is recorded
    // as sent, the role in its parsed form.
    audit["name"] = body.name;
    audit["role"] = role->as_str();
    audit["expires_at"] = expires_at ? nlohmann::json(*expires_at) : nlohmann::json(nullptr);

    auto made = store.create_token(body.name, *role, creator, expires_at, creator_user, creator_account);
    // Every refusal of the store, a failing database included, answers 400
    // with the store's text: nothing was made.
    if (!made) return iam_error(400, made.error().message);
    return ApiReply{201, nlohmann::json{{"token", made->plain}, {"info", iam::api_token_to_json(made->info)}}};
}

ApiReply TokensApi::revoke(iam::IamStore& store, const std::string& id, nlohmann::json& audit) {
    // Two levels of result: the outer one fails when the store does, the inner one is empty when
    // no token has this id.
    auto token = store.revoke_token(id);
    if (!token) return iam_error(500, token.error().message);
    if (!*token) return iam_error(404, "unknown token");
    audit["name"] = (*token)->name;
    return ApiReply{200, nlohmann::json{{"ok", true}}};
}

void mount_tokens_routes(RouteMount& mount) {
    mount.on("GET", "/api/auth/tokens", [](RouteCall& call) {
        auto stores = identity_stores(call);
        if (!stores) return std::move(stores.error());
        return to_response(TokensApi::list(*(*stores)->store));
    });
    mount.on("POST", "/api/auth/tokens", [](RouteCall& call) {
        auto stores = identity_stores(call);
        if (!stores) return std::move(stores.error());
        auto body = read_json_body<CreateTokenBody>(call.request);
        if (!body) return std::move(body.error());
        const auto* caller = call.request.extensions.get<iam::Identity>();
        const std::string creator = caller != nullptr ? caller->name : std::string("api-token");
        // A signed-in user's token, and every token its tokens make, stand
        // for that user.
        std::optional<std::string> user;
        std::optional<std::string> account;
        // A user passes on its own name and account; a token passes on the user it already
        // carries, which may be none. Without an identity both stay empty.
        if (caller != nullptr && caller->kind == iam::Identity::Kind::User) {
            user = caller->name;
            account = caller->account;
        } else if (caller != nullptr) {
            user = caller->token_user;
            account = caller->token_user_account;
        }
        nlohmann::json audit = nlohmann::json::object();
        auto reply = TokensApi::create(*(*stores)->store, *body, creator, user, account,
                                       core::Instant::now().unix_millis(), audit);
        add_to_audit(call, audit);
        return to_response(reply);
    });
    mount.on("DELETE", "/api/auth/tokens/{id}", [](RouteCall& call) {
        auto stores = identity_stores(call);
        if (!stores) return std::move(stores.error());
        nlohmann::json audit = nlohmann::json::object();
        auto reply = TokensApi::revoke(*(*stores)->store, path_value(call, "id"), audit);
        add_to_audit(call, audit);
        return to_response(reply);
    });
}

}  // namespace kelm::api::routes
