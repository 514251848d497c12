/*
 * Builds the pieces of the OpenAPI document that path builders share, from loosely typed flow
 * JSON, an event catalogue and an apps map. Reading goes through small accessors that treat a
 * missing or wrongly typed member as absent, so odd input leads to defaults. For a flow source,
 * the live node ids are worked out first; a walk along the edges then finds the validating event
 * type, whose schema is copied into the shared schemas and referenced from the request body.
 */
#include "apidoc/openapi_builders.hpp"

#include <deque>
#include <unordered_map>
#include <vector>

#include <fmt/format.h>

namespace kelm::apidoc {

namespace {

// The pointer leads into `object` and is valid only while that value lives unchanged. Null stands
// both for a missing name and for a value that is not an object.
const json* member(const json& object, std::string_view name) {
    if (!object.is_object()) return nullptr;
    auto it = object.find(name);
    return it == object.end() ? nullptr : &*it;
}

// Only a real JSON true counts; the text "true" or the number 1 does not disable a node or flow.
bool is_true(const json* value) { return value && value->is_boolean() && value->get<bool>(); }

// The flow id a node belongs to: its `flow` text, else the default.
std::string node_flow_id(const json& node, const std::string& fallback) {
    // An empty text counts as given and is not replaced by the fallback.
    const json* flow = member(node, "flow");
    return flow && flow->is_string() ? flow->get<std::string>() : fallback;
}

const json& list_member(const json& object, std::string_view name) {
    // Static, so that a reference can be returned when the member is missing or no array.
    // Otherwise the reference leads into `object`, which must outlive it.
    static const json empty = json::array();
    const json* value = member(object, name);
    return value && value->is_array() ? *value : empty;
}

}  // namespace

std::string text_member(const json& object, std::string_view name) {
    const json* value = member(object, name);
    return value && value->is_string() ? value->get<std::string>() : std::string();
}

json tag_object(std::string_view name, std::string_view description) {
    return json{{"name", name}, {"description", description}};
}

// Assigns by name, so entries already stored under these names are replaced. The names must match
// those used in run_result_ref and error_ref.
void base_component_schemas(json& schemas) {
    schemas["RunResult"] = json{
        {"type", "object"},
        {"description", "Outcome of a record that went through a flow."},
        {"properties",
         {{"ok", {{"type", "boolean"}}},
          {"result", {{"type", "string"}, {"enum", {"done", "accepted", "failed", "retry", "pending"}}}},
          {"error", {{"type", {"string", "null"}}, {"description", "First failure reason"}}},
          {"invocation_id", {{"type", "integer"}, {"description", "Look it up with GET /api/pipeline/trace/{id}"}}},
          {"printers",
           {{"type", "array"}, {"description", "Printer jobs the record caused"}, {"items", {{"type", "object"}}}}}}}};
    schemas["Error"] = json{
        {"type", "object"},
        {"properties", {{"ok", {{"type", "boolean"}, {"const", false}}}, {"error", {{"type", "string"}}}}},
        {"required", json::array({"error"})}};
    schemas["AppActionResult"] = json{{"type", "object"},
                                      {"description", "`{ok, message?, result?, \u2026}` of the action"},
                                      {"additionalProperties", true}};
    schemas["AppDataRequest"] = json{
        {"type", "object"},
        {"properties",
         {{"input",
           {{"type", "object"},
            {"description", "Values for the `${input.x}` templates of the source"},
            {"additionalProperties", true}}},
          {"page", {{"type", "integer"}, {"minimum", 1}}},
          {"page_size", {{"type", "integer"}, {"minimum", 1}}},
          {"sort",
           {{"type", "object"},
            {"properties", {{"field", {{"type", "string"}}}, {"dir", {{"type", "string"}, {"enum", {"asc", "desc"}}}}}}}},
          {"q", {{"type", "string"}}},
          {"filters", {{"type", "object"}, {"additionalProperties", true}}},
          {"export", {{"type", "boolean"}}}}}};
}

// Resolves only in a document whose schemas hold this name; base_component_schemas puts it there.
json run_result_ref() { return json{{"$ref", "#/components/schemas/RunResult"}}; }

json error_ref() { return json{{"$ref", "#/components/schemas/Error"}}; }

json json_body(std::string_view description, json schema) {
    return json{{"description", description}, {"content", {{"application/json", {{"schema", std::move(schema)}}}}}};
}

// "aéb" becomes "a_b": the first byte of é gives the underscore and its second byte is skipped.
// Different texts can give the same identifier, such as "a-b" and "a_b".
std::string to_identifier(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    bool inside_character = false;
    // Unsigned, because a plain char may be negative for bytes from 0x80 up and the comparisons
    // below would then fail.
    for (unsigned char c : text) {
        const bool continuation = (c & 0xC0) == 0x80;
        // A continuation byte is skipped only after another non-ASCII byte. A stray one after an
        // ASCII character still gives an underscore.
        if (continuation && inside_character) continue;
        inside_character = c >= 0x80;
        const bool alnum = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
        out.push_back(alnum ? static_cast<char>(c) : '_');
    }
    return out;
}

std::string default_flow_id(const json& flows) {
    // A first entry without a text id gives "", not "main"; "main" is for an empty or missing
    // list.
    if (flows.is_array() && !flows.empty()) return text_member(flows.front(), "id");
    return "main";
}

// The first entry with the node's flow id decides. Its id stands in when the name is empty, and
// also when no entry matches, so a node in an unknown flow still gets a label.
std::string flow_label(const json& flows, const json& node) {
    const std::string id = node_flow_id(node, default_flow_id(flows));
    if (flows.is_array()) {
        for (const auto& entry : flows) {
            if (text_member(entry, "id") != id) continue;
            std::string name = text_member(entry, "name");
            return name.empty() ? id : name;
        }
    }
    return id;
}

LiveNodeIds live_node_ids(const json& flow) {
    const json& flows = list_member(flow, "flows");
    std::set<std::string, std::less<>> disabled_flows;
    for (const auto& entry : flows) {
        if (is_true(member(entry, "disabled"))) disabled_flows.insert(text_member(entry, "id"));
    }
    // A node that names no flow belongs to the default one, so disabling the first flow takes such
    // nodes out as well.
    const std::string fallback = default_flow_id(flows);
    LiveNodeIds live;
    for (const auto& node : list_member(flow, "nodes")) {
        if (text_member(node, "type") == "comment" || is_true(member(node, "disabled"))) continue;
        if (disabled_flows.contains(node_flow_id(node, fallback))) continue;
        live.insert(text_member(node, "id"));
    }
    return live;
}

// Nodes are visited in order of distance: with source to A to a `validate` node, and source
// directly to another `validate` node, the direct one is found although its edge may come later.
std::optional<std::string> find_validated_event_type(const json& flow, const LiveNodeIds& live,
                                                     std::string_view source_id) {
    // A later node of the same id wins, as the engine indexes them.
    std::unordered_map<std::string, const json*> nodes;
    // The pointers lead into `flow`, which stays unchanged for the whole call.
    for (const auto& node : list_member(flow, "nodes")) nodes[text_member(node, "id")] = &node;
    // Built once so the walk does not rescan every edge per node; edge order
    // within one node is kept, so the result is the same.
    std::unordered_map<std::string, std::vector<std::string>> next;
    for (const auto& edge : list_member(flow, "edges")) {
        const json* port = member(edge, "from_port");
        // An edge without a text port counts as leaving through "out" and is followed.
        const std::string from_port = port && port->is_string() ? port->get<std::string>() : "out";
        if (from_port == "error") continue;
        next[text_member(edge, "from")].push_back(text_member(edge, "to"));
    }
    std::deque<std::string> queue{std::string(source_id)};
    // The source is entered without a check against `live`; that check applies to the nodes
    // reached from it.
    std::set<std::string, std::less<>> visited{std::string(source_id)};
    while (!queue.empty()) {
        // The id must be taken out before pop_front destroys the element.
        const std::string id = std::move(queue.front());
        queue.pop_front();
        if (auto found = nodes.find(id); found != nodes.end()) {
            const json& node = *found->second;
            const json* schema = member(node, "schema");
            // A `validate` node without a text schema does not end the search; the walk goes on
            // through its edges.
            if (text_member(node, "type") == "validate" && schema && schema->is_string())
                return schema->get<std::string>();
        }
        auto targets = next.find(id);
        if (targets == next.end()) continue;
        for (const auto& to : targets->second) {
            // A node that is not live also blocks what lies behind it, unless another route leads
            // there. Marking ids when they are queued keeps a loop in the flow from running
            // forever.
            if (!live.contains(to) || visited.contains(to)) continue;
            visited.insert(to);
            queue.push_back(to);
        }
    }
    return std::nullopt;
}

std::optional<json> event_type_schema_ref(json& schemas, const events::EventCatalogue& catalogue,
                                          std::string_view name) {
    const auto entry = catalogue.get(name);
    if (!entry) return std::nullopt;
    const std::string key(name);
    // A schema already stored under this name is left as it is, and only the reference is built
    // again.
    if (!schemas.contains(key)) {
        const auto& type = entry->event_type;
        // A copy, so the edits below do not reach the catalogue entry. A schema that is no object,
        // such as a plain true, is stored without them.
        json schema = type.schema;
        if (schema.is_object()) {
            schema.erase("$schema");
            // Type `order` in version 3 gets `urn:kelm-loom:event:order:v3`. An id, title or
            // description that the schema brings itself is kept.
            if (!schema.contains("$id")) schema["$id"] = fmt::format("urn:kelm-loom:event:{}:v{}", type.name, type.version);
            if (!schema.contains("title")) schema["title"] = type.title.empty() ? type.name : type.title;
            if (!type.description.empty() && !schema.contains("description")) schema["description"] = type.description;
        }
        schemas[key] = std::move(schema);
    }
    return json{{"$ref", "#/components/schemas/" + key}};
}

SourceBody source_request_body(json& schemas, const json& flow, const events::EventCatalogue& catalogue,
                               std::string_view source_id, const LiveNodeIds& live) {
    auto event_type = find_validated_event_type(flow, live, source_id);
    std::optional<json> schema;
    if (event_type) schema = event_type_schema_ref(schemas, catalogue, *event_type);
    // Covers both a source without a validating node and an event type unknown to the catalogue.
    // In the second case the returned event_type is still set, so it does not prove that a schema
    // was found.
    if (!schema) schema = json{{"type", "object"}, {"additionalProperties", true}};
    return SourceBody{json{{"required", true}, {"content", {{"application/json", {{"schema", std::move(*schema)}}}}}},
                      std::move(event_type)};
}

// Call it repeatedly with the same iterator until it returns none; the iterator carries the
// position between calls.
std::optional<std::pair<std::string, json>> next_published_app(AppIterator& it, AppIterator end) {
    for (; it != end; ++it) {
        if (!it->second.published) continue;
        auto found = std::pair(it->second.slug, *it->second.published);
        // Moves past the entry before returning, or the next call would find the same app again.
        // The pair holds copies, so moving on does not affect it.
        ++it;
        return found;
    }
    return std::nullopt;
}

}  // namespace kelm::apidoc
