/*
 * Turns requests for local secrets into calls on the installed provider set, and the results into
 * JSON replies. Each handler finds the set and its local store, calls the store, and stops at the
 * first step that fails with a finished reply. The set is looked up anew on each call, so the
 * handlers keep no state of their own. A write reads its body before that lookup, so a malformed
 * body is 400 even while secrets are not initialised.
 */
#include "api/routes/secrets.hpp"

#include "api/http_util.hpp"
#include "api/request_readers.hpp"
#include "api/routes/route_mount.hpp"
#include "core/record.hpp"

namespace kelm::api::routes {
namespace {

// The namespaces close right after this type because its RecordInfo has to be specialised in
// kelm::core, and before set() uses the reader on it.
struct SetSecretBody {
    std::string value;
};

}  // namespace
}  // namespace kelm::api::routes

namespace kelm::core {
template <>
struct RecordInfo<api::routes::SetSecretBody> {
    using R = api::routes::SetSecretBody;
    static constexpr std::string_view name = "SetBody";
    // Extra keys are let through: {"value":"s3cret","note":"ignored"} stores s3cret and drops the
    // note.
    static constexpr auto unknown_keys = UnknownKeys::ignore;
    // A misspelt key such as {"val":"v"} is ignored like any unknown one, so the refusal comes
    // from the missing required field.
    static inline const auto fields = FieldList{field("value", &R::value).required()};
};
}  // namespace kelm::core

namespace kelm::api::routes {
namespace {

// The local store of the installed set; without one the set was built
// without a store, which is a start-up fault.
std::expected<secrets::LocalSecrets*, ApiReply> require_local() {
    auto providers = require_secrets();
    if (!providers) return std::unexpected(std::move(providers.error()));
    secrets::LocalSecrets* local = secrets::local_secrets(**providers);
    if (local == nullptr) return std::unexpected(api_error(500, "the local secrets store is not attached"));
    return local;
}

}  // namespace

std::expected<secrets::ProvidersRef, ApiReply> require_secrets() {
    secrets::ProvidersRef providers = secrets::current_secret_providers();
    if (!providers) return std::unexpected(api_error(503, "secrets are not initialised"));
    return providers;
}

ApiReply secret_error_reply(const Error& error) {
    // The error's status is compared and not passed on, so a kind that has no case here becomes
    // 500.
    switch (error.status) {
        case secrets::kSecretNotFound: return api_error(404, error.message);
        // The one kind whose own message is dropped for a fixed text.
        case secrets::kSecretNoMasterKey: return api_error(409, std::string(secrets::kNoMasterKeyMessage));
        case secrets::kSecretInvalid: return api_error(400, error.message);
        default: return api_error(500, error.message);
    }
}

ApiReply SecretsApi::list() {
    // The vault flag needs the set as well as the store, so the two checks of require_local() are
    // made here one by one.
    auto providers = require_secrets();
    if (!providers) return std::move(providers.error());
    const secrets::SecretProviders& set = **providers;
    secrets::LocalSecrets* local = secrets::local_secrets(set);
    if (local == nullptr) return api_error(500, "the local secrets store is not attached");
    auto items = local->list();
    if (!items) return secret_error_reply(items.error());
    nlohmann::json listed = nlohmann::json::array();
    // Name and time are copied field by field, so nothing else in an item can reach the reply.
    for (const auto& item : *items) listed.push_back({{"name", item.name}, {"updated_at", item.updated_at}});
    return ApiReply{
        200, nlohmann::json{
                 {"local", {{"writable", local->writable()}, {"file", "secrets.enc"}, {"items", std::move(listed)}}},
                 {"vault", {{"configured", set.vault().has_value()}}},
                 {"reference", "${secret:name}"}}};
}

ApiReply SecretsApi::set(const std::string& name, std::string_view body) {
    auto record = core::read_json_text<SetSecretBody>(body);
    if (!record) {
        // The reader quotes a value of the wrong type, and a value is never
        // part of a reply, whatever type it was sent as.
        if (record.error().path == "value") return api_error(400, "value: a secret value must be a JSON string");
        // A body that is itself a string or a number is quoted the same way.
        if (record.error().message.starts_with("invalid type"))
            return api_error(400, "the body must be a JSON object {\"value\": string}");
        // Other refusals, such as a missing value field, go out in the reader's own words.
        return api_error(400, record.error().with_path());
    }
    auto local = require_local();
    if (!local) return std::move(local.error());
    // The store answers whether the name already had a value; a first write gives false, which is
    // a success and not an error.
    auto replaced = (*local)->put(name, record->value);
    if (!replaced) return secret_error_reply(replaced.error());
    return ApiReply{200, nlohmann::json{{"ok", true}, {"name", name}, {"replaced", *replaced}}};
}

ApiReply SecretsApi::remove(const std::string& name) {
    auto local = require_local();
    if (!local) return std::move(local.error());
    auto existed = (*local)->remove(name);
    if (!existed) return secret_error_reply(existed.error());
    // A name that is not there is a successful call with the answer false, so the 404 is made here
    // and not by secret_error_reply().
    if (!*existed) return api_error(404, "no local secret named '" + name + "'");
    return ApiReply{200, nlohmann::json{{"ok", true}, {"name", name}}};
}

void mount_secrets_routes(RouteMount& mount) {
    mount.on("GET", "/api/secrets", [](RouteCall&) { return to_response(SecretsApi::list()); });
    mount.on("PUT", "/api/secrets/{name}", [](RouteCall& call) {
        // The body must be JSON before the handler reads its record.
        if (auto refused = check_json_body(call.request)) return std::move(*refused);
        return to_response(SecretsApi::set(path_value(call, "name"), call.request.body));
    });
    mount.on("DELETE", "/api/secrets/{name}",
             [](RouteCall& call) { return to_response(SecretsApi::remove(path_value(call, "name"))); });
}

}  // namespace kelm::api::routes
