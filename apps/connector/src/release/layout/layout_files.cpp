/*
 * Groups a flow document's nodes and edges by flow and renders each group, event type and lookup
 * schema as JSON bytes keyed by path, all in memory. layout_files has split_by_flow order the
 * document, assigns nodes to flows, and then lets edges follow their source node, so nodes must be
 * indexed before edges. add_named chains safe_file_stem, pretty_json_file and insert_layout_file,
 * with one owners map shared by flows, event types and schemas. The first failure is returned at
 * once and the partly filled map is dropped.
 */
#include "release/layout/layout_files.hpp"

#include <algorithm>
#include <set>

#include <nlohmann/json.hpp>

#include "core/record.hpp"
#include "flow/model/var_refs.hpp"
#include "release/layout/layout_json.hpp"
#include "release/layout/layout_split.hpp"
#include "release/lookup_forms.hpp"

namespace kelm::release::layout {
namespace {

using nlohmann::json;
using pipeline::model::FlowDoc;

// Folding A to Z is enough for layout paths: safe_file_stem escapes every non-ASCII byte, so no
// other letters reach this point.
std::string ascii_lower(std::string s) {
    for (char& c : s)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return s;
}

// Both start as arrays because a default json is null; a flow without edges must still be written
// as "edges": [].
struct FlowParts {
    json nodes = json::array();
    json edges = json::array();
};

Result<void> add_named(LayoutOwners& owners, LayoutFiles& files, std::string_view dir, std::string_view suffix,
                       std::string_view kind, const std::string& id, const json& value) {
    auto stem = safe_file_stem(id, kind);
    if (!stem) return fail(std::move(stem.error()));
    auto bytes = pretty_json_file(value);
    if (!bytes) return fail(std::move(bytes.error()));
    return insert_layout_file(owners, files, std::string(dir) + "/" + *stem + std::string(suffix), std::move(*bytes),
                              kind, id);
}

}  // namespace

Result<void> insert_layout_file(LayoutOwners& owners, LayoutFiles& files, const std::string& path, std::string bytes,
                                std::string_view kind, std::string_view id) {
    std::string label = std::string(kind) + " '" + std::string(id) + "'";
    // try_emplace leaves an existing label alone, so on a clash at->second still names the first
    // owner, and the return comes before files is touched.
    auto [at, inserted] = owners.try_emplace(ascii_lower(path), label);
    if (!inserted) return fail(at->second + " and " + label + " map to the same file " + path);
    files.insert_or_assign(path, std::move(bytes));
    return {};
}

Result<LayoutFiles> layout_files(const FlowDoc& original, const versions::Defs& defs,
                                 const std::vector<std::string>& var_names) {
    const FlowDoc doc = split_by_flow(original);

    std::map<std::string, std::size_t, std::less<>> flow_index;
    for (const auto& flow : doc.flows) {
        // The size is read before the insertion, so ids get 0, 1, 2 and so on: the same positions
        // that index doc.flows and parts.
        if (!flow_index.emplace(flow.id, flow_index.size()).second) return fail("duplicate flow id '" + flow.id + "'");
    }
    // front() needs at least one flow, so a document without flows must have been given one by
    // now.
    const std::string default_flow = doc.flows.front().id;
    std::vector<FlowParts> parts(doc.flows.size());

    std::map<std::string, std::size_t, std::less<>> node_flow;
    for (const auto& node : doc.nodes) {
        std::string flow = default_flow;
        // A missing or non-string "flow" falls back to the first flow; a string that names no flow
        // is an error instead.
        if (auto it = node.extra.find("flow"); it != node.extra.end() && it->second.is_string())
            flow = it->second.get<std::string>();
        auto at = flow_index.find(flow);
        if (at == flow_index.end()) return fail("node '" + node.id + "' belongs to unknown flow '" + flow + "'");
        // Node ids must be unique across the whole document, not just within a flow, because edges
        // find their flow by node id alone.
        if (!node_flow.emplace(node.id, at->second).second) return fail("duplicate node id '" + node.id + "'");
        parts[at->second].nodes.push_back(core::to_json_value(node));
    }
    for (const auto& edge : doc.edges) {
        // Only the source end is looked up. An edge between two flows lands in its source's file,
        // and an unknown target is written as it stands.
        auto at = node_flow.find(edge.from);
        if (at == node_flow.end()) return fail("edge '" + edge.id + "' starts at unknown node '" + edge.from + "'");
        parts[at->second].edges.push_back(core::to_json_value(edge));
    }

    LayoutFiles files;
    LayoutOwners owners;
    // The files are keyed by path, which loses the order of the flows, so document.json records
    // it.
    json flow_order = json::array();
    for (std::size_t i = 0; i < doc.flows.size(); ++i) {
        const auto& flow = doc.flows[i];
        json file{{"edges", std::move(parts[i].edges)},
                  {"flow", core::to_json_value(flow)},
                  {"nodes", std::move(parts[i].nodes)}};
        if (auto r = add_named(owners, files, "flows", ".json", "flow", flow.id, file); !r) return fail(std::move(r.error()));
        flow_order.push_back(flow.id);
    }

    json document{{"flow_order", std::move(flow_order)}};
    if (!doc.extra.empty()) {
        json extra = json::object();
        for (const auto& [key, value] : doc.extra) extra[key] = value;
        document["extra"] = std::move(extra);
    }
    auto document_bytes = pretty_json_file(document);
    if (!document_bytes) return fail(std::move(document_bytes.error()));
    // The root files skip the owners map: the owned paths all start with a directory, so the two
    // cannot meet.
    files.insert_or_assign("document.json", std::move(*document_bytes));

    auto types = defs.catalogue;
    // The map orders the paths anyway; sorting a copy makes the type named in an error independent
    // of the catalogue's order.
    std::ranges::stable_sort(types, {}, &EventType::name);
    for (const auto& type : types) {
        if (auto r = add_named(owners, files, "catalogue", ".json", "event type", type.name, core::to_json_value(type));
            !r)
            return fail(std::move(r.error()));
    }
    auto schemas = defs.lookups;
    std::ranges::stable_sort(schemas, {}, &LookupSchema::name);
    for (const auto& schema : schemas) {
        if (auto r = add_named(owners, files, "lookups", ".schema.json", "lookup table", schema.name,
                               lookup_schema_canonical(schema));
            !r)
            return fail(std::move(r.error()));
    }

    // The set merges given and referenced names, so a name found in both is listed once.
    std::set<std::string> names(var_names.begin(), var_names.end());
    for (auto& name : pipeline::model::collect_var_refs(doc.nodes)) names.insert(std::move(name));
    json vars = json::object();
    for (const auto& name : names) vars[name] = "";
    auto vars_bytes = pretty_json_file(vars);
    if (!vars_bytes) return fail(std::move(vars_bytes.error()));
    files.insert_or_assign("vars.example.json", std::move(*vars_bytes));

    if (defs.apps) {
        auto apps_bytes = pretty_json_file(*defs.apps);
        if (!apps_bytes) return fail(std::move(apps_bytes.error()));
        files.insert_or_assign("apps.json", std::move(*apps_bytes));
    }
    return files;
}

}  // namespace kelm::release::layout
