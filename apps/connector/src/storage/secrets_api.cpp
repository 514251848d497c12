/*
 * Turns secrets requests into calls on the installed local store and its results into JSON
 * replies. A handler first obtains the provider set or its local store, or else an error reply
 * that it returns unchanged. The store then does the work, and its errors are mapped to HTTP
 * statuses in one place. Replies carry names, times and flags, but no stored value.
 */
#include "storage/secrets_api.hpp"

#include "core/record.hpp"

namespace kelm::storage {
namespace {

// The namespaces are closed after this type because its RecordInfo specialisation has to sit in
// kelm::core, and be visible before read_json_text uses it.
struct SetBody {
    std::string value;
};

}  // namespace
}  // namespace kelm::storage

namespace kelm::core {
// A body without "value" is refused, while other keys are ignored.
template <>
struct RecordInfo<storage::SetBody> {
    using R = storage::SetBody;
    static constexpr std::string_view name = "SetBody";
    static constexpr auto unknown_keys = UnknownKeys::ignore;
    static inline const auto fields = std::tuple{field("value", &R::value).required()};
};
}  // namespace kelm::core

namespace kelm::storage {
namespace {

// A missing parameter becomes an empty name, which is handed on to the store and not refused here.
std::string path_name(const api::ApiRequest& request) {
    const auto it = request.params.find("name");
    return it == request.params.end() ? std::string() : it->second;
}

// The local store of the installed set; without one the set was built
// without a store, which is a start-up fault.
std::variant<secrets::LocalSecrets*, api::ApiResult> require_local() {
    auto providers = require_secrets();
    if (auto* reply = std::get_if<api::ApiResult>(&providers)) return std::move(*reply);
    secrets::LocalSecrets* local = secrets::local_secrets(*std::get<secrets::ProvidersRef>(providers));
    if (local == nullptr) return api::api_error(500, "the local secrets store is not attached");
    return local;
}

}  // namespace

// The returned reference is null only before installation or after clearing; callers test which
// alternative they got.
std::variant<secrets::ProvidersRef, api::ApiResult> require_secrets() {
    secrets::ProvidersRef providers = secrets::current_secret_providers();
    if (!providers) return api::api_error(503, "secrets are not initialised");
    return providers;
}

// A missing key is a 409 with a fixed message; the other kinds keep the message of the error.
// Unlisted kinds, such as a file that cannot be read, become 500.
api::ApiResult secret_error_reply(const Error& error) {
    switch (error.status) {
        case secrets::kSecretNotFound: return api::api_error(404, error.message);
        case secrets::kSecretNoMasterKey: return api::api_error(409, std::string(secrets::kNoMasterKeyMessage));
        case secrets::kSecretInvalid: return api::api_error(400, error.message);
        default: return api::api_error(500, error.message);
    }
}

api::ApiResult SecretsApi::list() {
    // This variable must outlive the reply being built, as both set and local refer into the
    // providers it holds.
    auto providers = require_secrets();
    if (auto* reply = std::get_if<api::ApiResult>(&providers)) return std::move(*reply);
    const secrets::SecretProviders& set = *std::get<secrets::ProvidersRef>(providers);
    secrets::LocalSecrets* local = secrets::local_secrets(set);
    if (local == nullptr) return api::api_error(500, "the local secrets store is not attached");
    auto items = local->list();
    if (!items) return secret_error_reply(items.error());
    nlohmann::json listed = nlohmann::json::array();
    // Copies the name and time alone, so a value cannot reach the reply.
    for (const auto& item : *items) listed.push_back({{"name", item.name}, {"updated_at", item.updated_at}});
    return api::ApiResult{
        200, nlohmann::json{
                 {"local", {{"writable", local->writable()}, {"file", "secrets.enc"}, {"items", std::move(listed)}}},
                 {"vault", {{"configured", set.vault().has_value()}}},
                 {"reference", "${secret:name}"}}};
}

api::ApiResult SecretsApi::set(const api::ApiRequest& request) {
    const std::string name = path_name(request);
    // Parsed before the store is looked up, so a malformed body gets 400 even when no providers
    // are installed.
    auto body = core::read_json_text<SetBody>(request.body);
    if (!body) return api::api_error(400, body.error().with_path());
    auto local = require_local();
    if (auto* reply = std::get_if<api::ApiResult>(&local)) return std::move(*reply);
    auto replaced = std::get<secrets::LocalSecrets*>(local)->put(name, body->value);
    if (!replaced) return secret_error_reply(replaced.error());
    // The put result tells whether the name already had a value.
    return api::ApiResult{200, nlohmann::json{{"ok", true}, {"name", name}, {"replaced", *replaced}}};
}

api::ApiResult SecretsApi::remove(const api::ApiRequest& request) {
    const std::string name = path_name(request);
    auto local = require_local();
    if (auto* reply = std::get_if<api::ApiResult>(&local)) return std::move(*reply);
    auto existed = std::get<secrets::LocalSecrets*>(local)->remove(name);
    if (!existed) return secret_error_reply(existed.error());
    // The store treats an unknown name as success with false; the 404 is made here.
    if (!*existed) return api::api_error(404, "no local secret named '" + name + "'");
    return api::ApiResult{200, nlohmann::json{{"ok", true}, {"name", name}}};
}

}  // namespace kelm::storage
