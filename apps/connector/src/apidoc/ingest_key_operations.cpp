/*
 * Turns the source nodes of a flow document into POST operations under `/api/ingest`. Each node
 * passes a chain of filters (type, live id, key shape, kind of source), and what remains is
 * assembled from its route key, its flow label and the request body worked out from the flow.
 * Results go into the caller's `parts`: operations into its paths, while its schemas are handed to
 * the body builder to extend.
 */
#include "apidoc/ingest_key_operations.hpp"

#include <algorithm>
#include <array>
#include <string>

#include <fmt/format.h>

namespace kelm::apidoc {

namespace {

// Compared exactly and with case, so `app:x` is left out but `App:x` is described.
constexpr std::array<std::string_view, 5> kNotPushed{"app", "sftp", "imap", "webhook", "schedule"};

// A fixed key has its id in the path already, so the `id` parameter appears for `*` keys alone.
json parameters(bool templated) {
    json out = json::array();
    if (templated)
        out.push_back({{"name", "id"},
                       {"in", "path"},
                       {"required", true},
                       {"description", "Machine / record id (`[A-Za-z0-9._-]{1,64}`)."},
                       {"schema", {{"type", "string"}}}});
    out.push_back({{"name", "wait_ms"},
                   {"in", "query"},
                   {"required", false},
                   {"description", "How long to wait for the flow to finish with the record (default 30000, max 120000)."},
                   {"schema", {{"type", "integer"}, {"minimum", 0}, {"maximum", 120000}}}});
    return out;
}

json responses() {
    return json{
        {"200", json_body("Every step succeeded", run_result_ref())},
        {"202", json_body("Still running when `wait_ms` elapsed", run_result_ref())},
        {"400", json_body("Not a JSON object, or a bad source / id", error_ref())},
        {"404", json_body("No flow source matches", error_ref())},
        {"422", json_body("A step refused the record", run_result_ref())},
        {"503", json_body("Transient failure or a full sink (`Retry-After`)", run_result_ref())},
    };
}

}  // namespace

void add_ingest_key_operations(const json& flow, const events::EventCatalogue& catalogue, const LiveNodeIds& live,
                               DocumentParts& parts) {
    // A document without a node list leaves `parts` untouched.
    if (!flow.is_object() || !flow.contains("nodes") || !flow["nodes"].is_array()) return;
    const json flows = flow.value("flows", json::array());
    for (const auto& node : flow["nodes"]) {
        if (text_member(node, "type") != "source") continue;
        const std::string id = text_member(node, "id");
        if (!live.contains(id)) continue;
        const std::string match = text_member(node, "match");
        // Splits at the first colon, so `a:b:c` gives source `a` and id `b:c`. A match without a
        // colon, such as `*`, is skipped.
        const auto colon = match.find(':');
        if (colon == std::string::npos) continue;
        const std::string source = match.substr(0, colon);
        const std::string key_id = match.substr(colon + 1);
        if (source.empty() || key_id.empty()) continue;
        if (std::ranges::find(kNotPushed, source) != kNotPushed.end()) continue;

        const bool templated = key_id == "*";
        const std::string path_id = templated ? "{id}" : key_id;
        // Takes `parts.schemas` because the body may refer to an event type's schema, which has to
        // be among the document's components for the reference to resolve.
        auto body = source_request_body(parts.schemas, flow, catalogue, id, live);
        const std::string label = flow_label(flows, node);
        // For `line-1:m.01` the id is `ingest_line_1_m_01`; a `*` key ends in `any`.
        json operation{
            {"operationId", fmt::format("ingest_{}_{}", to_identifier(source), templated ? "any" : to_identifier(key_id))},
            {"tags", json::array({"Ingest keys"})},
            {"summary", fmt::format("Push a record into `{}` (flow {})", match, label)},
            {"description",
             fmt::format("Enters the flow as route key `{}:{}`; waits until the flow has finished with the record and "
                         "answers with the outcome.{}",
                         source, path_id,
                         body.event_type
                             ? fmt::format(" The flow validates the record against the event type `{}`.", *body.event_type)
                             : std::string())},
            {"security", json::array({json{{"bearerAuth", json::array()}}})},
            {"x-required-role", "operator"},
            {"parameters", parameters(templated)},
            {"requestBody", std::move(body.body)},
            {"responses", responses()},
            {"x-kelm-loom", {{"flow", label}, {"source", id}}},
        };
        // Assigns the whole path entry, so of two live sources with the same match the later node
        // in the list wins.
        parts.paths[fmt::format("/api/ingest/{}/{}", source, path_id)] = json{{"post", std::move(operation)}};
    }
}

}  // namespace kelm::apidoc
