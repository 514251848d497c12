/*
 * Assembles the complete OpenAPI document from one set of inputs. build_published_openapi computes
 * the live nodes once, then runs the builders in kPathBuilders one after another; they share one
 * DocumentParts and add what they produce to it. After the last builder the operation ids are made
 * unique, and the collected parts are moved into the fixed frame of info, servers and tags. The
 * builders here are thin adapters that give the differently shaped add functions one signature.
 */
#include "apidoc/published_openapi.hpp"

#include <array>

#include <fmt/format.h>

#include "apidoc/app_operations.hpp"
#include "apidoc/ingest_key_operations.hpp"
#include "apidoc/management_operations.hpp"
#include "apidoc/mock_operations.hpp"
#include "apidoc/webhook_operations.hpp"
#include "apidoc/operation_ids.hpp"
#include "core/text.hpp"

namespace kelm::apidoc {

namespace {

constexpr std::string_view kManagementTag = "Management API of the connector.";

// The size is part of the type: too many entries fail to compile, while too few would leave empty
// tags at the end, so change list and number together.
constexpr std::array<std::pair<std::string_view, std::string_view>, 17> kTags{{
    {"Webhooks", "Signed inbound webhooks of the deployed flows (no bearer token)."},
    {"Ingest keys", "Route keys a business system can push records into."},
    {"App actions", "Actions of published apps."},
    {"App data sources", "Data sources of published apps."},
    {"Mock services", "Stand-ins for systems that are not available yet."},
    {"Health and status", kManagementTag},
    {"Identity, audit and secrets", kManagementTag},
    {"Flow and releases", kManagementTag},
    {"Sources and data", kManagementTag},
    {"Printers", kManagementTag},
    {"Operations", kManagementTag},
    {"Finance controls", kManagementTag},
    {"Events and lookups", kManagementTag},
    {"Apps", kManagementTag},
    {"Monitoring and reporting", kManagementTag},
    {"Configuration", kManagementTag},
    {"Other", kManagementTag},
}};

// Inputs built without a catalogue describe every body as a free object.
const events::EventCatalogue& catalogue_of(const PublishedApiInputs& inputs) {
    // Static because a reference is returned: the empty catalogue is made on the first call and
    // lives on, whereas the other branch is valid only as long as the inputs hold their catalogue.
    static const auto empty = events::EventCatalogue::in_memory();
    return inputs.catalogue ? *inputs.catalogue : *empty;
}

void webhook_builder(const PublishedApiInputs& inputs, const LiveNodeIds& live, DocumentParts& parts) {
    add_webhook_operations(inputs.flow, catalogue_of(inputs), live, parts);
}

void ingest_key_builder(const PublishedApiInputs& inputs, const LiveNodeIds& live, DocumentParts& parts) {
    add_ingest_key_operations(inputs.flow, catalogue_of(inputs), live, parts);
}

void app_builder(const PublishedApiInputs& inputs, const LiveNodeIds& live, DocumentParts& parts) {
    add_app_operations(inputs.published_apps, inputs.flow, catalogue_of(inputs), live, parts);
}

void mock_builder(const PublishedApiInputs& inputs, const LiveNodeIds&, DocumentParts& parts) {
    add_mock_service_operations(inputs.mock_services, parts);
}

// Passes on only the paths. Neither flow nor catalogue is used, so these operations are there for
// empty inputs as well.
void management_builder(const PublishedApiInputs&, const LiveNodeIds&, DocumentParts& parts) {
    add_management_operations(parts.paths);
}

constexpr std::array<PathBuilder, 5> kPathBuilders{webhook_builder, ingest_key_builder, app_builder, mock_builder,
                                                   management_builder};

json bearer_auth() {
    return json{{"type", "http"},
                {"scheme", "bearer"},
                {"description",
                 "The connector's API token, or a named `klx_\u2026` token. Browsers also have an OIDC session "
                 "cookie (non-GET needs `X-Kelm-CSRF`)."}};
}

json info_object(const PublishedApiInputs& inputs) {
    // Trimmed before the test, so a name of white space alone also gets the default title.
    std::string name(core::trim_unicode(inputs.connector_name));
    if (name.empty()) name = "Kelm Loom";
    return json{{"title", name + ": published interfaces"},
                {"version", fmt::format("flow-{}", inputs.flow_version)},
                {"description",
                 fmt::format("Every HTTP interface this connector exposes, generated from its live configuration "
                             "(flow version {}). Webhooks, ingest keys, app actions and mock services follow the "
                             "deployed flows and published apps; the management API follows the access table. "
                             "Business events are described as AsyncAPI 3.0 at /api/events/asyncapi.",
                             inputs.flow_version)}};
}

}  // namespace

std::span<const PathBuilder> path_builders() { return kPathBuilders; }

json build_published_openapi(const PublishedApiInputs& inputs) {
    const LiveNodeIds live = live_node_ids(inputs.flow);
    DocumentParts parts;
    parts.security_schemes["bearerAuth"] = bearer_auth();
    // Goes in before the builders run: event_type_schema_ref leaves existing entries alone, so an
    // event type named like a base schema cannot displace the one that error_ref or run_result_ref
    // points to.
    base_component_schemas(parts.schemas);
    for (PathBuilder builder : path_builders()) builder(inputs, live, parts);
    // Has to wait for the last builder, since ids can clash between builders, and has to come
    // before the paths are moved out below.
    make_operation_ids_unique(parts.paths);

    json tags = json::array();
    for (const auto& [name, description] : kTags) tags.push_back(tag_object(name, description));
    return json{
        {"openapi", "3.1.0"},
        {"info", info_object(inputs)},
        {"servers", json::array({json{{"url", "/"}, {"description", "This connector"}}})},
        {"tags", std::move(tags)},
        {"paths", std::move(parts.paths)},
        {"components", {{"securitySchemes", std::move(parts.security_schemes)}, {"schemas", std::move(parts.schemas)}}},
        {"externalDocs", {{"description", "Business-event catalogue (AsyncAPI 3.0)"}, {"url", "/api/events/asyncapi"}}},
    };
}

}  // namespace kelm::apidoc
