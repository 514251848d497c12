#include "startup/import_check.hpp"

#include <filesystem>
#include <system_error>

#include <fmt/format.h>

#include "apps/store/apps_definitions.hpp"
#include "engine/deploy/flow_runtime.hpp"
#include "events/catalogue_definitions.hpp"
#include "events/event_catalogue.hpp"
#include "flow/model/var_refs.hpp"
#include "flow/vars/vars_store.hpp"
#include "lookups/lookup_definitions.hpp"
#include "lookups/lookup_store_slot.hpp"
#include "release/layout/layout_read.hpp"
#include "startup/catalogue_stores.hpp"
#include "startup/offline_engine.hpp"
#include "startup/offline_vars.hpp"

namespace kelm::startup {
namespace {

namespace fs = std::filesystem;

template <class Finding>
std::string finding_prefix(const Finding& f) {
    if (f.node_id) return fmt::format("node '{}': ", *f.node_id);
    if (f.edge_id) return fmt::format("edge '{}': ", *f.edge_id);
    return "";
}

std::string layout_summary(const release::layout::Layout& layout) {
    return fmt::format("{} flows, {} nodes, {} edges, {} event types, {} lookup schemas, {} variable names",
                       layout.document.flows.size(), layout.document.nodes.size(), layout.document.edges.size(),
                       layout.defs.catalogue.size(), layout.defs.lookups.size(), layout.var_names.size());
}

}  // namespace

bool print_check_report(const std::vector<pipeline::model::FlowIssue>& errors,
                        const std::vector<pipeline::model::FlowWarning>& warnings, bool online, std::ostream& err) {
    bool clean = true;
    for (const auto& e : errors) {
        if (online && e.message.find("is not defined in this environment") != std::string::npos) {
            err << "warning: " << finding_prefix(e) << e.message << " (the target checks this)\n";
            continue;
        }
        err << "error: " << finding_prefix(e) << e.message << "\n";
        clean = false;
    }
    for (const auto& w : warnings) {
        if (w.message.find("is not configured on this connector") != std::string::npos) continue;
        err << "warning: " << finding_prefix(w) << w.message << "\n";
    }
    return clean;
}

Result<void> import_dry_run(const CliOptions& options, std::ostream& out, std::ostream& err, const EnvLookup& env) {
    const std::string& dir = options.values.at("dir");
    const bool online = options.values.contains("url");
    auto layout = release::layout::read_layout(dir);
    if (!layout) return fail(layout.error().chain());
    auto resolved = resolve_data_dir(options, env);
    if (!resolved) return fail(resolved.error().chain());

    release::vars::VarMap repo_vars;
    const fs::path repo_vars_path = fs::path(dir) / "vars.json";
    std::error_code ec;
    if (fs::exists(repo_vars_path, ec) && !fs::is_directory(repo_vars_path, ec)) {
        auto read = read_vars_file(repo_vars_path);
        if (!read) return fail(std::move(read.error()));
        repo_vars = std::move(*read);
    }
    // The configuration wins over the repository.
    release::vars::VarMap check_vars = repo_vars;
    for (const auto& [name, value] : resolved->config_vars) check_vars[name] = value;

    std::optional<release::versions::Defs> current;
    if (!online) {
        auto defs = open_catalogue_stores(resolved->data_dir);
        if (!defs) return fail(std::move(defs.error()));
        current = std::move(*defs);
    }
    {
        events::CatalogueDefinitions catalogue(events::event_catalogue());
        lookups::LookupDefinitions tables(lookups::lookup_store());
        apps::AppsFileDefinitions apps;
        const release::versions::DefinitionStores stores{.events = &catalogue, .lookups = &tables, .apps = &apps};
        if (current)
            if (auto applied = release::versions::apply_definitions(*current, stores); !applied)
                return fail("definitions: " + applied.error().chain());
        if (auto applied = release::versions::apply_definitions(layout->defs, stores); !applied)
            return fail("definitions: " + applied.error().chain());
    }

    auto engine = OfflineEngine::create({.release = resolved->release,
                                         .transform = resolved->transform,
                                         .vars = check_vars,
                                         .vars_dir = resolved->data_dir});
    if (!engine) return fail(std::move(engine.error()));
    const auto findings = (*engine)->run(
        pipeline::deploy::prepare_flow((*engine)->executor(), (*engine)->services(), layout->document));
    if (!print_check_report(findings.issues, findings.warnings, online, err))
        return fail("the layout does not validate; nothing was imported");

    if (!online && !repo_vars.empty()) {
        // What the running instance has without the repository's file.
        release::vars::VarsStore instance(resolved->data_dir, resolved->config_vars);
        const auto missing =
            release::vars::missing_vars(pipeline::model::collect_var_refs(layout->document.nodes), &instance);
        if (!missing.empty())
            err << fmt::format("warning: variable(s) {} are defined only by {}, not by this environment's config or "
                               "vars.json: the running instance cannot start the sources that use them\n",
                               fmt::join(missing, ", "), repo_vars_path.string());
    }
    out << "dry run: the layout is valid (" << layout_summary(*layout) << "); nothing was deployed\n";
    return {};
}

}  // namespace kelm::startup
