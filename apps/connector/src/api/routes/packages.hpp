// The packages API: what is installed, the catalogue view, one package,
// inspection, install, upgrade and uninstall. Each operation is a plain
// function answering an ApiReply, so the MCP package tools answer exactly
// as the routes do. The caller runs them on the blocking pool: they fetch,
// read files and install.
#pragma once

#include <string_view>

#include "api/api_state.hpp"
#include "api/api_types.hpp"
#include "packages/bundle_source.hpp"
#include "packages/package_context.hpp"

namespace kelm::api {
class AuditCtx;
}

namespace kelm::api::routes {

class RouteMount;

// The event catalogue, app store, OpenAPI registry and deployed flow the
// package work checks and changes, taken once per request.
packages::LiveRegistries live_registries(const ApiState& state);

struct PackagesApi {
    static ApiReply list_installed();
    static ApiReply list_catalogue();
    static ApiReply get(std::string_view name);
    static ApiReply inspect(const ApiState& state, std::string_view caller, const packages::PackageRequest& request);
    // `audit` may be null (a route that is not audited).
    static ApiReply install(const ApiState& state, std::string_view caller, AuditCtx* audit,
                            const packages::PackageRequest& request);
    // A request without `bundle` fetches `name` from the catalogue.
    static ApiReply upgrade(const ApiState& state, std::string_view caller, AuditCtx* audit,
                            packages::PackageRequest request, std::string_view name);
    static ApiReply uninstall(const ApiState& state, std::string_view caller, AuditCtx* audit, std::string_view name);
};

void mount_packages_routes(RouteMount& mount);

}  // namespace kelm::api::routes
