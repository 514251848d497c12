// The secrets routes (GET /api/secrets, PUT and DELETE /api/secrets/{name})
// as plain handlers: an administrator sees which local secrets exist and
// sets or deletes them, and never reads a value back.
#pragma once

#include <variant>

#include "api/api_types.hpp"
#include "secrets/secret_providers.hpp"

namespace kelm::storage {

// The installed providers, or the 503 reply "secrets are not initialised".
std::variant<secrets::ProvidersRef, api::ApiResult> require_secrets();

// A secret error as an API reply: its kind gives the status.
api::ApiResult secret_error_reply(const Error& error);

struct SecretsApi {
    // GET /api/secrets (and the MCP tool list_secrets).
    static api::ApiResult list();
    // PUT /api/secrets/{name}: params["name"] and a body {"value": "..."}.
    static api::ApiResult set(const api::ApiRequest& request);
    // DELETE /api/secrets/{name}.
    static api::ApiResult remove(const api::ApiRequest& request);
};

}  // namespace kelm::storage
