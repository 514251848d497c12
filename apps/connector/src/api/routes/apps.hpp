// The app definition routes: list the apps a caller may open, read one with
// its draft and published copy, check a definition, save a draft, publish,
// unpublish, revert and delete. Each operation is a plain function over the
// app store, so the MCP app tools answer exactly as the routes do.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "api/api_types.hpp"
#include "api/router.hpp"
#include "apps/store/apps_file.hpp"
#include "apps/validate.hpp"
#include "iam/identity.hpp"

namespace kelm::api {
class AuditCtx;
}

namespace kelm::api::routes {

class RouteMount;

// The store the routes act on. The engine holds no store of its own, so
// this is always the process-wide one.
std::shared_ptr<apps::AppsFile> current_app_store(const ApiState& state);

// The deployed flow's `app:` source keys, the lookup tables and the live
// event catalogue, gathered afresh; what cannot be read is unknown.
apps::AppValidationEnv gather_app_validation_env(const ApiState& state);

// The entry's row of the apps list for a caller of `role`, or none when
// the caller may not see it: viewers and operators see published apps
// their role reaches, as published.
std::optional<nlohmann::json> visible_app_summary(const apps::AppEntry& entry, iam::Role role);

ApiReply app_store_error_reply(const apps::AppStoreError& error);

struct AppsApi {
    // Removes every record of an app's collections and gives how many, or
    // the records store's message. Start-up points it at the records store.
    using PurgeRecords = std::function<std::expected<std::uint64_t, std::string>(std::string_view app_id)>;
    static void set_record_purge(PurgeRecords purge);

    static ApiReply list(const ApiState& state, const iam::Identity& caller);
    static ApiReply get(const ApiState& state, std::string_view id);
    static ApiReply validate(const ApiState& state, const nlohmann::json& definition);
    static ApiReply upsert(const ApiState& state, std::string_view id, nlohmann::json definition,
                           std::optional<std::uint64_t> if_rev, const iam::Identity& caller, AuditCtx* audit);
    static ApiReply publish(const ApiState& state, std::string_view id, const iam::Identity& caller, AuditCtx* audit);
    static ApiReply unpublish(const ApiState& state, std::string_view id);
    static ApiReply revert(const ApiState& state, std::string_view id, const iam::Identity& caller);
    static ApiReply remove(const ApiState& state, std::string_view id, bool purge, AuditCtx* audit);
};

void mount_apps_routes(RouteMount& mount);

}  // namespace kelm::api::routes
