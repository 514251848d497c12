// The small builders the published OpenAPI document's path builders share:
// fixed schemas and references, request bodies of flow sources, and the
// names operation ids are made from. None reports an error.
#pragma once

#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>

#include <nlohmann/json.hpp>

#include "apps/store/apps_doc.hpp"
#include "events/event_catalogue.hpp"

namespace kelm::apidoc {

using json = nlohmann::json;

// Node ids of the deployed flow that are neither comments, disabled, nor in
// a disabled flow.
using LiveNodeIds = std::set<std::string, std::less<>>;

// The maps every path builder writes into.
struct DocumentParts {
    json paths = json::object();
    json security_schemes = json::object();
    json schemas = json::object();
};

json tag_object(std::string_view name, std::string_view description);
// Stores RunResult, Error, AppActionResult and AppDataRequest in `schemas`.
void base_component_schemas(json& schemas);
json run_result_ref();
json error_ref();
json json_body(std::string_view description, json schema);

// Every character that is not an ASCII letter or digit becomes one "_",
// whatever its length in bytes.
std::string to_identifier(std::string_view text);

// `name` of `object` when it is a string, else "".
std::string text_member(const json& object, std::string_view name);

// The display label of the flow `node` belongs to.
std::string flow_label(const json& flows, const json& node);

// The flow's default flow id: the first entry of `flows`, else "main".
std::string default_flow_id(const json& flows);

LiveNodeIds live_node_ids(const json& flow);

// The event type the nearest live `validate` node downstream of the source
// checks records against (breadth first, "error" ports not followed).
std::optional<std::string> find_validated_event_type(const json& flow, const LiveNodeIds& live,
                                                     std::string_view source_id);

// {"$ref": ...} to the event type's schema, stored under its name the first
// time; none when the catalogue has no such type.
std::optional<json> event_type_schema_ref(json& schemas, const events::EventCatalogue& catalogue,
                                          std::string_view name);

struct SourceBody {
    json body;
    std::optional<std::string> event_type;
};
SourceBody source_request_body(json& schemas, const json& flow, const events::EventCatalogue& catalogue,
                               std::string_view source_id, const LiveNodeIds& live);

// Walks an apps map: the next entry with a published copy, as (slug,
// definition); none at the end.
using AppIterator = std::map<std::string, apps::AppEntry>::const_iterator;
std::optional<std::pair<std::string, json>> next_published_app(AppIterator& it, AppIterator end);

}  // namespace kelm::apidoc
