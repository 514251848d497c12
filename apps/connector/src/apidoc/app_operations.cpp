/*
 * Builds the app part of the OpenAPI document from the app definitions. For each app that is a
 * JSON object, add_app_operations first describes its actions and then its data sources, writing
 * each as a POST path into the shared DocumentParts. An action starts with a free-form input,
 * which collection and flow actions then narrow through an ActionInput while adding sentences to
 * its description. Schemas gather in the same parts across all apps, so an action can point to one
 * that an earlier action placed. Members of an unexpected shape are mostly read as absent, so one
 * odd definition does not stop the rest.
 */
#include "apidoc/app_operations.hpp"

#include <set>

#include <fmt/format.h>
#include <re2/re2.h>

#include "apps/access_rules.hpp"
#include "iam/role.hpp"

namespace kelm::apidoc {

namespace {

// Returns a reference into `object`, or to one static null value when the member is missing or not
// an object. Calls can therefore be nested, and looping over the items() of the null runs zero
// times. The result is valid only as long as `object` is.
const json& object_member(const json& object, std::string_view name) {
    static const json none;
    if (!object.is_object()) return none;
    auto it = object.find(name);
    return it != object.end() && it->is_object() ? *it : none;
}

// Captures only the first name after `input.` and needs no closing brace: `${input.customer.name}`
// gives `customer`, and `${ input.amount }` gives `amount`. Placeholders with another root, such
// as `${user.name}`, do not match.
const re2::RE2& input_placeholder() {
    static const re2::RE2 pattern(R"(\$\{\s*input\.([A-Za-z0-9_]+))");
    return pattern;
}

// The `${input.x}` names the flow action's parameters use, sorted, once each.
std::set<std::string> input_names(const json& params) {
    // Searching the serialized text finds placeholders at any depth, in nested arrays and objects
    // too. `text` has to outlive the loop because `rest` is a view into it. Null params serialize
    // to `null`, which holds no match.
    const std::string text = params.dump();
    std::string_view rest = text;
    std::set<std::string> names;
    while (auto name = regex_next_capture(rest, input_placeholder())) names.insert(std::move(*name));
    return names;
}

json free_object() { return json{{"type", "object"}, {"additionalProperties", true}}; }

// What the type-specific helpers fill in for one action. An action that no helper narrows keeps
// the default schema, which accepts any object.
struct ActionInput {
    json schema = free_object();
    std::string description;
    json extensions = json::object();
};

// Describes the input of the three collection action types. The description sentence is added
// before the lookup, so it appears even for a collection the app does not define; in that case the
// input stays free-form and no schema is placed.
void collection_input(const std::string& slug, const json& app, const std::string& type, const json& action,
                      ActionInput& out, json& schemas) {
    const std::string collection = text_member(action, "collection");
    out.description += fmt::format(" Writes to the collection `{}`.", collection);
    const json& entry = object_member(object_member(app, "collections"), collection);
    if (!entry.is_object() || !entry.contains("schema")) return;
    // For slug `line.board` and collection `tasks` this gives `app.line_board.tasks`: the slug is
    // turned into an identifier, the collection name is used as it stands.
    const std::string component = fmt::format("app.{}.{}", to_identifier(slug), collection);
    // The first action that names the collection places its schema; create, update and delete on
    // the same collection then share that component.
    if (!schemas.contains(component)) {
        json copy = entry["schema"];
        if (copy.is_object()) {
            // The copy becomes part of a larger document, so its own dialect marker goes. An
            // existing `$id` is replaced by one built from slug and collection, which keeps two
            // apps that both wrote `mine` apart; a schema without `$id` does not gain one.
            copy.erase("$schema");
            if (copy.contains("$id")) copy["$id"] = fmt::format("urn:kelm-loom:app:{}:{}", slug, collection);
        }
        schemas[component] = std::move(copy);
    }
    json ref{{"$ref", "#/components/schemas/" + component}};
    if (type == "collection_create") {
        out.schema = std::move(ref);
    } else if (type == "collection_update") {
        // An update needs the record's fields and also the id of the record to change, so the
        // shared component is combined with an object that requires `id`.
        out.schema = json{{"allOf", json::array({std::move(ref), json{{"type", "object"},
                                                                       {"properties",
                                                                        {{"id",
                                                                          {{"type", "string"},
                                                                           {"description", "Record id"}}}}},
                                                                       {"required", json::array({"id"})}}})}};
    } else {
        // Of the types add_actions passes in, only collection_delete gets here, and it needs
        // nothing but the id.
        out.schema = json{{"type", "object"},
                          {"properties", {{"id", {{"type", "string"}}}}},
                          {"required", json::array({"id"})}};
    }
}

// Derives the input from the placeholders in the action's params, then looks for the live source
// node the action calls. Without such a node the description says the call fails; the input schema
// and the source key are given either way.
void flow_input(const json& app, const json& action, const json& flow, const events::EventCatalogue& catalogue,
                const LiveNodeIds& live, ActionInput& out, json& schemas) {
    // Built from the app's `id`, not its slug: an app published as `fin` with id `finance` and
    // flow `decide` gives `app:finance/decide`. A source node matches only if its `match` is
    // exactly this text.
    const std::string key = fmt::format("app:{}/{}", text_member(app, "id"), text_member(action, "flow"));
    out.extensions["x-kelm-loom-source"] = key;
    // The contains check has to come first, as operator[] on a const json must not be used with a
    // missing key.
    const auto names = input_names(action.is_object() && action.contains("params") ? action["params"] : json());
    if (!names.empty()) {
        json properties = json::object();
        // An empty schema accepts any value: the placeholders tell the names of the inputs but not
        // their types. Other members stay allowed as well.
        for (const auto& name : names) properties[name] = json::object();
        out.schema = json{{"type", "object"}, {"properties", std::move(properties)}, {"additionalProperties", true}};
    }
    const json* source = nullptr;
    // Only nodes in `live` count, so a source that is in the flow but not live is treated like one
    // that is absent. The first match wins.
    if (!live.empty() && flow.is_object() && flow.contains("nodes") && flow["nodes"].is_array()) {
        for (const auto& node : flow["nodes"]) {
            if (text_member(node, "type") != "source" || !live.contains(text_member(node, "id"))) continue;
            const auto match = node.find("match");
            if (match == node.end() || !match->is_string() || match->get<std::string>() != key) continue;
            source = &node;
            break;
        }
    }
    if (source == nullptr) {
        out.description += fmt::format(" The flow source `{}` is not deployed: the call fails until it is.", key);
        return;
    }
    // The record schema is added only if an event type is found for the source and a schema
    // reference can be made for it. If either is missing, the operation simply lacks the
    // extension.
    if (auto event_type = find_validated_event_type(flow, live, text_member(*source, "id")))
        if (auto ref = event_type_schema_ref(schemas, catalogue, *event_type))
            out.extensions["x-flow-record-schema"] = std::move(*ref);
    out.description += fmt::format(" Calls the flow source `{}` and waits for its result.", key);
}

json action_responses() {
    return json{
        {"200", json_body("Done", json{{"$ref", "#/components/schemas/AppActionResult"}})},
        {"403", json_body("The caller's role is below the action's", error_ref())},
        {"404", json_body("Unknown app or action", error_ref())},
        {"422", json_body("The input or a step was refused", error_ref())},
        {"503", json_body("A step failed transiently", error_ref())},
    };
}

json source_responses() {
    return json{
        {"200", json_body("The source's data", json{{"type", "object"}})},
        {"403", json_body("The caller's role is below the source's", error_ref())},
        {"404", json_body("Unknown app or source", error_ref())},
    };
}

void add_actions(const std::string& slug, const json& app, const json& flow, const events::EventCatalogue& catalogue,
                 const LiveNodeIds& live, DocumentParts& parts) {
    const std::string title = text_member(app, "title");
    for (const auto& [name, action] : object_member(app, "actions").items()) {
        const std::string type = text_member(action, "type");
        // The access rules decide the role; Operator applies only when they return none for this
        // action.
        const iam::Role role = apps::app_action_role(app, name).value_or(iam::Role::Operator);
        ActionInput input;
        input.description = fmt::format("Runs the `{}` action `{}` of app \"{}\".", type, name, title);
        if (type == "collection_create" || type == "collection_update" || type == "collection_delete") {
            collection_input(slug, app, type, action, input, parts.schemas);
        } else if (type == "sequence") {
            std::string steps;
            // find on a value that is not an object gives end(), and the is_object test is
            // repeated before the iterator is used, so an action of another shape yields an empty
            // step list.
            const auto list = action.is_object() ? action.find("steps") : action.end();
            if (action.is_object() && list != action.end() && list->is_array())
                for (const auto& step : *list) {
                    // Steps that are not strings are left out of the sentence: `["save", 3,
                    // "notify"]` reads `save, notify`.
                    if (!step.is_string()) continue;
                    if (!steps.empty()) steps += ", ";
                    steps += step.get<std::string>();
                }
            input.description += fmt::format(" Runs, in order: {}.", steps);
        } else if (type == "flow") {
            flow_input(app, action, flow, catalogue, live, input, parts.schemas);
        }
        // A string label becomes the summary even when it is empty. Without one the summary is
        // title and name, such as `Line board: b`.
        const auto label = action.is_object() ? action.find("label") : action.end();
        json operation{
            {"operationId", fmt::format("app_{}_action_{}", to_identifier(slug), to_identifier(name))},
            {"tags", json::array({"App actions"})},
            {"summary", action.is_object() && label != action.end() && label->is_string()
                            ? label->get<std::string>()
                            : fmt::format("{}: {}", title, name)},
            {"description", std::move(input.description)},
            {"security", json::array({json{{"bearerAuth", json::array()}}})},
            {"requestBody",
             {{"required", false},
              {"content",
               {{"application/json",
                 {{"schema",
                   {{"type", "object"},
                    {"properties", {{"input", std::move(input.schema)}}},
                    {"additionalProperties", false}}}}}}}}},
            {"responses", action_responses()},
            {"x-required-role", role.as_str()},
            {"x-audit-action", "app.action"},
        };
        // Extensions become top-level members of the operation, merged after the fixed ones, so an
        // equal key would replace the fixed member.
        for (auto& [key, value] : input.extensions.items()) operation[key] = std::move(value);
        parts.paths[fmt::format("/api/apps/{}/actions/{}", slug, name)] = json{{"post", std::move(operation)}};
    }
}

// Mirrors add_actions with a fixed request schema shared by all sources, Viewer as the fallback
// role and no audit member.
void add_sources(const std::string& slug, const json& app, DocumentParts& parts) {
    const std::string title = text_member(app, "title");
    for (const auto& [name, source] : object_member(app, "sources").items()) {
        const std::string type = text_member(source, "type");
        const iam::Role role = apps::app_source_role(app, name).value_or(iam::Role::Viewer);
        json operation{
            {"operationId", fmt::format("app_{}_data_{}", to_identifier(slug), to_identifier(name))},
            {"tags", json::array({"App data sources"})},
            {"summary", fmt::format("{}: read `{}`", title, name)},
            {"description", fmt::format("Reads the `{}` data source `{}` of app \"{}\": `{{rows, total, record, page, "
                                        "page_size, meta}}`.",
                                        type, name, title)},
            {"security", json::array({json{{"bearerAuth", json::array()}}})},
            {"requestBody",
             {{"required", false},
              {"content", {{"application/json", {{"schema", {{"$ref", "#/components/schemas/AppDataRequest"}}}}}}}}},
            {"responses", source_responses()},
            {"x-required-role", role.as_str()},
        };
        parts.paths[fmt::format("/api/apps/{}/data/{}", slug, name)] = json{{"post", std::move(operation)}};
    }
}

}  // namespace

// Moves `input` only on a match; on failure the view is left as it was. The capture is a copy, so
// it outlives the text. The pattern needs at least one group, and should not match empty text,
// because the view would then stay put and a loop like the one in input_names would not end.
std::optional<std::string> regex_next_capture(std::string_view& input, const re2::RE2& pattern) {
    re2::StringPiece rest(input.data(), input.size());
    std::string capture;
    if (!re2::RE2::FindAndConsume(&rest, pattern, &capture)) return std::nullopt;
    input = std::string_view(rest.data(), rest.size());
    return capture;
}

void add_app_operations(const std::vector<std::pair<std::string, json>>& apps, const json& flow,
                        const events::EventCatalogue& catalogue, const LiveNodeIds& live, DocumentParts& parts) {
    for (const auto& [slug, app] : apps) {
        // A definition that is not an object gets no paths, and the remaining apps are still
        // described.
        if (!app.is_object()) continue;
        add_actions(slug, app, flow, catalogue, live, parts);
        add_sources(slug, app, parts);
    }
}

}  // namespace kelm::apidoc
