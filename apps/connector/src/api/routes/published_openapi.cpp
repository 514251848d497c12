#include "api/routes/published_openapi.hpp"

#include <mutex>
#include <shared_mutex>

#include "api/api_state.hpp"
#include "api/http_util.hpp"
#include "api/routes/mock.hpp"
#include "apidoc/yaml_form.hpp"
#include "apps/access_rules.hpp"
#include "apps/store/apps_file.hpp"
#include "config/app_config.hpp"
#include "core/json_writer.hpp"
#include "engine/executor/executor.hpp"
#include "events/event_catalogue.hpp"
#include "mock/mock_registry.hpp"

namespace kelm::api::routes {
namespace {

// A collection action's input is its collection's schema, which a reader the
// collection's `read_roles` leave out is not shown elsewhere either (the
// runtime view drops the collection): the action then takes any object.
void hide_unreadable_collection_schemas(nlohmann::json& app, iam::Role reader) {
    const auto collections = app.find("collections");
    if (collections == app.end() || !collections->is_object()) return;
    for (auto& [name, collection] : collections->items())
        if (collection.is_object() && reader < apps::collection_read_role(app, collection)) collection.erase("schema");
}

}  // namespace

apidoc::PublishedApiInputs published_api_inputs(const ApiState& state, iam::Role reader) {
    apidoc::PublishedApiInputs in;
    std::shared_ptr<const EngineSlots> slots;
    if (state) {
        std::shared_lock lock(state->lock);
        slots = state->engine;
        if (state->config) in.connector_name = state->config->connector.name;
    }
    if (auto executor = slots ? slots->executor() : nullptr) {
        const auto live = executor->flow_state().live();
        in.flow_version = live->version;
        if (live->flow) in.flow = live->flow->to_json_value();
    }
    const bool is_protected = protected_environment_name(state).has_value();

    auto catalogue = events::event_catalogue();
    catalogue->load_event_type_files();
    in.catalogue = catalogue;

    const auto apps = apps::AppsFile::shared()->snapshot();
    auto it = apps->apps.cbegin();
    // An app the reader may not open is not shown here either: its actions,
    // sources and collection schemas are its own.
    while (auto app = apidoc::next_published_app(it, apps->apps.cend())) {
        if (reader < apps::app_role(app->second)) continue;
        hide_unreadable_collection_schemas(app->second, reader);
        in.published_apps.push_back(std::move(*app));
    }

    if (!is_protected) in.mock_services = mock::mock_services().list();
    return in;
}

http::Response OpenapiApi::published(const ApiState& state, iam::Role reader) {
    const auto document = apidoc::build_published_openapi(published_api_inputs(state, reader));
    return http::Response::json(200, core::to_json_text(document));
}

http::Response OpenapiApi::published_yaml(const ApiState& state, iam::Role reader) {
    auto text = apidoc::to_yaml_text(apidoc::build_published_openapi(published_api_inputs(state, reader)));
    if (!text) return to_response(api_error(500, text.error().message));
    http::Response out;
    out.body = std::move(*text);
    out.set_header("Content-Type", "application/yaml; charset=utf-8");
    out.set_header("X-Content-Type-Options", "nosniff");
    return out;
}

}  // namespace kelm::api::routes
