/*
 * Turns a directory of JSON files into one Layout, stopping at the first failure. read_layout
 * refuses links first, then loads the flow files, puts them in order with the help of
 * document.json, joins their nodes and edges, and adds the catalogue, lookups, apps and variable
 * names. Parsing goes through read_layout_json, which puts the relative path in front of an error.
 * The joined document ends in split_by_flow, so its order does not depend on file names.
 */
#include "release/layout/layout_read.hpp"

#include <algorithm>
#include <map>
#include <system_error>

#include <nlohmann/json.hpp>

#include "core/record.hpp"
#include "core/text_file.hpp"
#include "flow/model/id_rule.hpp"
#include "release/layout/layout_links.hpp"
#include "release/layout/layout_split.hpp"

namespace kelm::release::layout {

// One file of `flows/`.
struct FlowFileDoc {
    pipeline::model::FlowMeta flow;
    std::vector<pipeline::model::FlowNode> nodes;
    std::vector<pipeline::model::FlowEdge> edges;
};

// `document.json`.
struct DocFile {
    std::vector<std::string> flow_order;
    nlohmann::json extra = nlohmann::json::object();
};

}  // namespace kelm::release::layout

namespace kelm::core {

template <>
struct RecordInfo<release::layout::FlowFileDoc> {
    using C = release::layout::FlowFileDoc;
    static constexpr std::string_view name = "FlowFileDoc";
    // A key outside the listed fields is an error, so a misspelt `nodes` fails instead of giving a
    // flow without nodes.
    static constexpr auto unknown_keys = UnknownKeys::refuse;
    static inline const auto fields =
        FieldList{field("flow", &C::flow).required(), field("nodes", &C::nodes), field("edges", &C::edges)};
};

template <>
struct RecordInfo<release::layout::DocFile> {
    using C = release::layout::DocFile;
    static constexpr std::string_view name = "DocFile";
    static constexpr auto unknown_keys = UnknownKeys::refuse;
    // `flow_order` must be there once document.json exists, though the list may be empty.
    static inline const auto fields = FieldList{field("flow_order", &C::flow_order).required(), field("extra", &C::extra)};
};

}  // namespace kelm::core

namespace kelm::release::layout {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

Error at_path(std::string_view path, const Error& e) { return Error(std::string(path) + ": " + e.chain()); }

template <class T>
Result<T> read_layout_json(const fs::path& root, const std::string& relative) {
    auto text = core::read_utf8_file((root / relative).string());
    if (!text) return fail(at_path(relative, text.error()));
    auto value = core::read_json_text<T>(*text);
    if (!value) return fail(at_path(relative, value.error()));
    return value;
}

// A dangling link counts as present, since symlink_status does not follow it.
bool exists_at(const fs::path& path) {
    std::error_code ec;
    return fs::exists(fs::symlink_status(path, ec));
}

// The path stays beside the parsed file so that later checks can name the file at fault.
struct ReadFlow {
    std::string path;
    FlowFileDoc file;
};

}  // namespace

Result<std::vector<std::string>> list_layout_files(const fs::path& root, std::string_view dir, std::string_view suffix) {
    std::vector<std::string> out;
    std::error_code ec;
    fs::directory_iterator it(root / dir, ec);
    if (ec == std::errc::no_such_file_or_directory) return out;
    // Captures `ec` by reference, so each call reports the error that was set last.
    auto listing_failed = [&] {
        Error e(std::string(dir) + ": " + ec.message());
        return fail(std::move(e));
    };
    if (ec) return listing_failed();
    // When increment fails it sets `ec` and the iterator becomes the end iterator, so the loop
    // stops and the check after it reports the error.
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        const auto status = it->symlink_status(ec);
        if (ec) return listing_failed();
        // Links are skipped too: a linked file inside a real `flows` folder is not read, although
        // refuse_layout_links looks only at the folder.
        if (fs::is_directory(status) || fs::is_symlink(status)) continue;
        const std::string name = it->path().filename().string();
        if (name.ends_with(suffix)) out.push_back(std::string(dir) + "/" + name);
    }
    if (ec) return listing_failed();
    // Directory order is unspecified. Sorting fixes which of two clashing files is reported, the
    // later path being the one at fault.
    std::ranges::sort(out);
    return out;
}

Result<Layout> read_layout(const fs::path& root) {
    std::error_code ec;
    if (!fs::is_directory(root, ec)) return fail(root.string() + ": not a directory");
    // Refused as the writer refuses them: read through, they would deploy
    // files from outside the checkout.
    if (auto r = refuse_layout_links(root); !r) return fail(std::move(r.error()));

    auto flow_paths = list_layout_files(root, "flows", ".json");
    if (!flow_paths) return fail(std::move(flow_paths.error()));
    if (flow_paths->empty())
        return fail(root.string() +
                    ": no flows/*.json found; this is not an exported layout (`kelm-loom export --dir \xE2\x80\xA6`)");

    // Keyed by the id inside the file: `flows/line1.json` holding id `press` is stored under
    // `press`. The map's order also serves the flows that document.json does not list.
    std::map<std::string, ReadFlow> flows;
    for (const auto& path : *flow_paths) {
        auto file = read_layout_json<FlowFileDoc>(root, path);
        if (!file) return fail(std::move(file.error()));
        // A copy, because the file is moved into the map by the next statement.
        const std::string id = file->flow.id;
        // On a duplicate id try_emplace keeps the stored entry, so `at` still names the earlier
        // file.
        auto [at, inserted] = flows.try_emplace(id, ReadFlow{path, std::move(*file)});
        if (!inserted) return fail(path + ": flow '" + id + "' is also defined in " + at->second.path);
    }

    // Without document.json the order list stays empty and `extra` an empty object, so the flows
    // come out by id.
    DocFile doc_file;
    if (exists_at(root / "document.json")) {
        auto read = read_layout_json<DocFile>(root, "document.json");
        if (!read) return fail(std::move(read.error()));
        doc_file = std::move(*read);
        if (!doc_file.extra.is_object()) return fail("document.json: extra must be an object");
        for (const char* own : {"flows", "nodes", "edges"}) {
            if (doc_file.extra.contains(own))
                return fail(std::string("document.json: extra.") + own + " would shadow the document's own `" + own + "`");
        }
    }

    std::vector<ReadFlow> ordered;
    for (const auto& id : doc_file.flow_order) {
        // Extracting takes the flow out of the map, so a second mention of the same id finds
        // nothing and fails as an unknown id does.
        auto node = flows.extract(id);
        if (node.empty())
            return fail("document.json: flow_order lists '" + id + "' but no flows/*.json defines it (or lists it twice)");
        ordered.push_back(std::move(node.mapped()));
    }
    // What remains was not listed. With flows a, b and press and the order [b], the result is b,
    // a, press.
    for (auto& [id, flow] : flows) ordered.push_back(std::move(flow));

    pipeline::model::FlowDoc doc;
    for (auto& flow : ordered) {
        // Refers into the flow's metadata, which is why that is moved out only after the node
        // loop.
        const std::string& flow_id = flow.file.flow.id;
        for (auto& node : flow.file.nodes) {
            // A node without `flow` gets the id of its file's flow, and one naming another flow
            // fails. A value that is not a string, such as 9, is kept as it is.
            auto it = node.extra.find("flow");
            if (it == node.extra.end()) {
                node.extra.emplace("flow", flow_id);
            } else if (it->second.is_string() && it->second.get<std::string>() != flow_id) {
                return fail(flow.path + ": node '" + node.id + "' says flow '" + it->second.get<std::string>() +
                            "' but sits in flow '" + flow_id + "'");
            }
            doc.nodes.push_back(std::move(node));
        }
        // Edges are joined unchecked, so one whose `to` names no node is kept.
        for (auto& edge : flow.file.edges) doc.edges.push_back(std::move(edge));
        doc.flows.push_back(std::move(flow.file.flow));
    }
    for (const auto& [key, value] : doc_file.extra.items()) doc.extra.emplace(key, value);

    Layout out;
    auto types = list_layout_files(root, "catalogue", ".json");
    if (!types) return fail(std::move(types.error()));
    std::set<std::string> seen;
    for (const auto& path : *types) {
        auto type = read_layout_json<EventType>(root, path);
        if (!type) return fail(std::move(type.error()));
        // Uniqueness goes by the name inside the file, so two files with different names can
        // clash.
        if (!seen.insert(type->name).second) return fail(path + ": event type '" + type->name + "' is defined twice");
        out.defs.catalogue.push_back(std::move(*type));
    }
    // Files were read in path order; this makes the result depend on the type names alone.
    std::ranges::stable_sort(out.defs.catalogue, {}, &EventType::name);

    auto schemas = list_layout_files(root, "lookups", ".schema.json");
    if (!schemas) return fail(std::move(schemas.error()));
    // Emptied so that an event type and a lookup table may share a name.
    seen.clear();
    for (const auto& path : *schemas) {
        auto schema = read_layout_json<LookupSchema>(root, path);
        if (!schema) return fail(std::move(schema.error()));
        if (!seen.insert(schema->name).second)
            return fail(path + ": lookup table '" + schema->name + "' is defined twice");
        out.defs.lookups.push_back(std::move(*schema));
    }
    std::ranges::stable_sort(out.defs.lookups, {}, &LookupSchema::name);

    if (exists_at(root / "apps.json")) {
        auto apps = read_layout_json<json>(root, "apps.json");
        if (!apps) return fail(std::move(apps.error()));
        out.defs.apps = std::move(*apps);
    }

    if (exists_at(root / "vars.example.json")) {
        auto vars = read_layout_json<std::map<std::string, json>>(root, "vars.example.json");
        if (!vars) return fail(std::move(vars.error()));
        // Only the keys are used; the example values are dropped.
        for (const auto& [name, value] : *vars) {
            if (!pipeline::model::is_valid_id(name))
                return fail("vars.example.json: '" + name + "' is not a valid variable name");
            out.var_names.insert(name);
        }
    }

    // Has to wait until the flows are joined, since their positions in `doc.flows` decide the
    // order of nodes and edges.
    out.document = split_by_flow(doc);
    return out;
}

}  // namespace kelm::release::layout
