/*
 * Loads a flow together with its definitions, either from the version history or from the deployed
 * flow.json, and writes both out as a repository layout. The two loaders return the same Exported
 * value, so the writing and the closing summary do not depend on where the flow came from.
 * Failures travel up as Result errors and end in a single "export: ..." line with status 1. The
 * variable names come from the data directory as it is now, even when an older version is
 * exported.
 */
#include "startup/export_command.hpp"

#include <charconv>
#include <set>
#include <system_error>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/json_text_reader.hpp"
#include "core/text_file.hpp"
#include "flow/model/var_refs.hpp"
#include "flow/vars/vars_store.hpp"
#include "release/git/commit_version.hpp"
#include "release/layout/layout_split.hpp"
#include "release/layout/layout_write.hpp"
#include "release/versions/version_store.hpp"
#include "startup/catalogue_stores.hpp"

namespace kelm::startup {
namespace {

namespace fs = std::filesystem;
using pipeline::model::FlowDoc;

// What both loaders hand to run_export. The parts are moved in, so the value owns them after the
// store or the parsed text is gone.
struct Exported {
    FlowDoc flow;
    release::versions::Defs defs;
};

std::uint64_t version_number(std::string_view text) {
    // std::from_chars does not accept a leading plus, so "+12" has to become "12" before it is
    // read as 12.
    if (text.starts_with('+')) text.remove_prefix(1);
    std::uint64_t v = 0;
    std::from_chars(text.data(), text.data() + text.size(), v);
    return v;
}

Result<Exported> recorded_version(const fs::path& data_dir, std::uint64_t number) {
    const fs::path path = data_dir / "versions.db";
    std::error_code ec;
    // The error_code overload does not throw; a path that cannot be examined counts as absent.
    // Checking first gives a missing history its own message instead of an error from opening the
    // store.
    if (!fs::exists(path, ec)) return fail(path.string() + " does not exist: this data dir has no version history");
    auto store = release::versions::VersionStore::open(path);
    if (!store) return fail(store.error().chain());
    auto stored = (*store)->get(number);
    if (!stored) return fail(stored.error().chain());
    // Two levels of result: the outer one fails when the store cannot be read, the inner one is
    // empty when the read went well but holds no such version.
    if (!*stored) return fail(fmt::format("version {} is not in {} (unknown or pruned)", number, path.string()));
    return Exported{std::move((*stored)->flow), std::move((*stored)->defs)};
}

Result<Exported> deployed_flow(const fs::path& data_dir) {
    const fs::path path = data_dir / "flow.json";
    std::error_code ec;
    if (!fs::exists(path, ec)) return fail(path.string() + " does not exist: nothing deployed in this data dir");
    auto text = core::read_utf8_file(path.string());
    if (!text) return fail(path.string() + ": " + text.error().chain());
    auto parsed = core::parse_json_text(*text);
    if (!parsed) return fail(path.string() + ": " + parsed.error().message);
    nlohmann::json& value = *parsed;
    const nlohmann::json* doc_value = &value;
    // Accepts both shapes of the file: a document wrapped as {"flow": {...}} and a bare one with
    // nodes and edges at the top. doc_value points into parsed, which must stay alive until
    // from_json_value has run.
    if (value.is_object() && value.contains("flow")) doc_value = &value["flow"];
    auto flow = FlowDoc::from_json_value(*doc_value);
    if (!flow) return fail(path.string() + ": " + flow.error().chain());
    auto defs = open_catalogue_stores(data_dir);
    if (!defs) return fail(std::move(defs.error()));
    return Exported{std::move(*flow), std::move(*defs)};
}

// Returns the exit status so that callers can report and leave in one statement.
int failed(std::ostream& err, std::string_view message) {
    err << "export: " << message << "\n";
    return 1;
}

}  // namespace

int run_export(const CliOptions& options, std::ostream& out, std::ostream& err, const EnvLookup& env) {
    auto resolved = resolve_data_dir(options, env);
    if (!resolved) return failed(err, resolved.error().chain());
    const fs::path& data_dir = resolved->data_dir;

    // A version option takes precedence; without one the deployed flow is exported.
    Result<Exported> exported = options.values.contains("version")
                                    ? recorded_version(data_dir, version_number(options.values.at("version")))
                                    : deployed_flow(data_dir);
    if (!exported) return failed(err, exported.error().chain());

    // The current variables of the data directory, names only.
    release::vars::VarsStore vars(data_dir, resolved->config_vars);
    const auto var_names = release::git::load_var_names(&vars);

    // at() throws when the key is absent, so the caller has to have made sure that dir is set.
    const std::string& dir = options.values.at("dir");
    if (auto written = release::layout::write_layout(dir, exported->flow, exported->defs, var_names); !written)
        return failed(err, dir + ": " + written.error().chain());

    // The summary counts flows, nodes and edges of the split form, not of the document as it was
    // loaded.
    const FlowDoc canonical = release::layout::split_by_flow(exported->flow);
    // Joins the names defined in the data directory with those the nodes refer to. The set counts
    // a name once: with A and B defined and B and C referenced, the summary says 3.
    std::set<std::string> names(var_names.begin(), var_names.end());
    for (auto& name : pipeline::model::collect_var_refs(canonical.nodes)) names.insert(std::move(name));
    out << fmt::format("exported {} flows, {} nodes, {} edges, {} event types, {} lookup schemas, {} variable names to {}\n",
                       canonical.flows.size(), canonical.nodes.size(), canonical.edges.size(),
                       exported->defs.catalogue.size(), exported->defs.lookups.size(), names.size(), dir);
    return 0;
}

}  // namespace kelm::startup
