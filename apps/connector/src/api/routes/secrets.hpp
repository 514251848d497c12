// The secrets routes (GET /api/secrets, PUT and DELETE /api/secrets/{name}):
// an administrator sees which local secrets exist and sets or deletes them,
// and never reads a value back.
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "api/api_types.hpp"
#include "secrets/secret_providers.hpp"

namespace kelm::api::routes {

class RouteMount;

// The installed providers, or the 503 reply "secrets are not initialised".
std::expected<secrets::ProvidersRef, ApiReply> require_secrets();

// A secret error as an API reply: its kind gives the status.
ApiReply secret_error_reply(const Error& error);

struct SecretsApi {
    // GET /api/secrets (and the MCP tool list_secrets).
    static ApiReply list();
    // PUT /api/secrets/{name} with a body {"value": "..."}; a body that does
    // not fit is 400 with the reader's message, before the store is reached.
    static ApiReply set(const std::string& name, std::string_view body);
    // DELETE /api/secrets/{name}.
    static ApiReply remove(const std::string& name);
};

void mount_secrets_routes(RouteMount& mount);

}  // namespace kelm::api::routes
