/*
 * Gathers what an import needs and checks it before anything is deployed. read_import_inputs()
 * puts the layout, the data directory's settings and the variables into one ImportInputs, and
 * check_layout() applies the definitions, prepares the flow on an engine and prints the findings.
 * check_in_memory() wraps that check for the dry run and the online import, with an engine of its
 * own. The definitions have to be applied before the flow is prepared, since the nodes are built
 * over the process-wide stores that hold them.
 */
#include "startup/import_check.hpp"

#include <system_error>

#include <fmt/format.h>

#include "apps/store/apps_definitions.hpp"
#include "core/text_clean.hpp"
#include "engine/deploy/flow_runtime.hpp"
#include "events/catalogue_definitions.hpp"
#include "events/event_catalogue.hpp"
#include "flow/model/var_refs.hpp"
#include "flow/vars/vars_store.hpp"
#include "lookups/lookup_definitions.hpp"
#include "lookups/lookup_store_slot.hpp"
#include "release/layout/layout_links.hpp"
#include "startup/catalogue_stores.hpp"
#include "startup/offline_vars.hpp"

namespace kelm::startup {
namespace {

namespace fs = std::filesystem;

// Shared by errors and warnings. The node wins when a finding names both a node and an edge, and a
// finding about neither gets no prefix.
template <class Finding>
std::string finding_prefix(const Finding& f) {
    if (f.node_id) return fmt::format("node '{}': ", *f.node_id);
    if (f.edge_id) return fmt::format("edge '{}': ", *f.edge_id);
    return "";
}

}  // namespace

std::string layout_summary(const release::layout::Layout& layout) {
    return fmt::format("{} flows, {} nodes, {} edges, {} event types, {} lookup schemas, {} variable names",
                       layout.document.flows.size(), layout.document.nodes.size(), layout.document.edges.size(),
                       layout.defs.catalogue.size(), layout.defs.lookups.size(), layout.var_names.size());
}

bool print_check_report(const std::vector<pipeline::model::FlowIssue>& errors,
                        const std::vector<pipeline::model::FlowWarning>& warnings, bool online, std::ostream& err) {
    bool clean = true;
    for (const auto& e : errors) {
        // The finding is recognised by its wording alone, so a change to that message where it is
        // produced would make it an error again for online imports.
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

// `deploying_offline` is true only for a real deploy into the data directory. A dry run and an
// online import pass false, so a protected environment does not stop them here.
Result<ImportInputs> read_import_inputs(const CliOptions& options, const EnvLookup& env, bool deploying_offline) {
    ImportInputs in;
    in.dir = options.values.at("dir");
    in.online = options.values.contains("url");
    auto layout = release::layout::read_layout(in.dir);
    if (!layout) return fail(layout.error().chain());
    in.layout = std::move(*layout);
    auto resolved = resolve_data_dir(options, env);
    if (!resolved) return fail(resolved.error().chain());
    in.resolved = std::move(*resolved);
    // Refused while nothing has been opened for writing, so a protected data directory is left as
    // it was.
    if (deploying_offline)
        if (const auto& environment = in.resolved.release.environment; environment && environment->protected_)
            return fail(fmt::format("environment '{}' is protected: direct deploys, including import, are disabled "
                                    "(promote from another environment or roll back)",
                                    environment->name));

    in.repo_vars_path = fs::path(in.dir) / "vars.json";
    // Tested before the file is looked at, because exists() and the read would follow the link.
    if (release::layout::is_symlink_at(in.repo_vars_path))
        return fail(in.repo_vars_path.string() + " is a symbolic link; refused");
    std::error_code ec;
    // No file, or a directory of that name, leaves `repo_vars` empty and is not an error. A file
    // that is there but cannot be read as variables ends the import.
    if (fs::exists(in.repo_vars_path, ec) && !fs::is_directory(in.repo_vars_path, ec)) {
        auto read = read_vars_file(in.repo_vars_path);
        if (!read) return fail(std::move(read.error()));
        in.repo_vars = std::move(*read);
    }
    // The configuration wins over the repository.
    in.check_vars = in.repo_vars;
    // With HOST=a and PORT=1 in the repository and HOST=b in the configuration, the check sees
    // HOST=b and PORT=1. `repo_vars` stays unmerged so that check_layout() can tell later which
    // names come from the repository alone.
    for (const auto& [name, value] : in.resolved.config_vars) in.check_vars[name] = value;

    const auto message = options.values.find("message");
    in.message = core::clean_note(message != options.values.end() ? message->second
                                                                  : fmt::format("Import from {}", in.dir));
    return in;
}

// The caller decides through the process-wide slots which stores are filled here. They must be the
// scratch ones, because the definitions are applied before the flow is known to be valid.
Result<void> check_layout(const ImportInputs& inputs, OfflineEngine& engine,
                          const std::optional<release::versions::Defs>& current, bool with_apps, std::ostream& err) {
    {
        events::CatalogueDefinitions catalogue(events::event_catalogue());
        lookups::LookupDefinitions tables(lookups::lookup_store());
        apps::AppsFileDefinitions apps;
        // The adapters write to whatever stores the slots hold at this moment, and they are needed
        // only until the definitions are applied.
        const release::versions::DefinitionStores stores{.events = &catalogue, .lookups = &tables, .apps = &apps};
        // The environment's own definitions go in first and the layout's over them, so the flow is
        // checked against what would be there after a deploy. A flow may therefore use an event
        // type that the layout itself does not carry.
        if (current)
            if (auto applied = release::versions::apply_definitions(*current, stores); !applied)
                return fail("definitions: " + applied.error().chain());
        release::versions::Defs layout_defs = inputs.layout.defs;
        // Done on a copy: the caller's layout keeps its apps part, which the offline deploy
        // applies later.
        if (!with_apps) layout_defs.apps.reset();
        if (auto applied = release::versions::apply_definitions(layout_defs, stores); !applied)
            return fail("definitions: " + applied.error().chain());
    }

    const auto findings =
        engine.run(pipeline::deploy::prepare_flow(engine.executor(), engine.services(), inputs.layout.document));
    // The whole report is printed before the import is refused, so one run shows every error and
    // not just the first.
    if (!print_check_report(findings.issues, findings.warnings, inputs.online, err))
        return fail("the layout does not validate; nothing was imported");

    // Catches a flow that passes only thanks to the repository's file. If HOST is defined there
    // and nowhere else, the check above accepts it, yet an instance started from the data
    // directory would lack it. Online this is skipped, since the target has its own variables.
    if (!inputs.online && !inputs.repo_vars.empty()) {
        // What the running instance has without the repository's file.
        release::vars::VarsStore instance(inputs.resolved.data_dir, inputs.resolved.config_vars);
        const auto missing =
            release::vars::missing_vars(pipeline::model::collect_var_refs(inputs.layout.document.nodes), &instance);
        if (!missing.empty())
            err << fmt::format("warning: variable(s) {} are defined only by {}, not by this environment's config or "
                               "vars.json: the running instance cannot start the sources that use them\n",
                               fmt::join(missing, ", "), inputs.repo_vars_path.string());
    }
    return {};
}

Result<void> check_in_memory(const ImportInputs& inputs, std::ostream& err) {
    auto engine = OfflineEngine::create({.release = inputs.resolved.release,
                                         .transform = inputs.resolved.transform,
                                         .vars = inputs.check_vars,
                                         .vars_dir = inputs.resolved.data_dir});
    if (!engine) return fail(std::move(engine.error()));
    std::optional<release::versions::Defs> current;
    // Online, the data directory on this machine says nothing about the target's definitions, so
    // `current` stays empty and the layout is checked on its own.
    if (!inputs.online) {
        auto defs = open_catalogue_stores(inputs.resolved.data_dir);
        if (!defs) return fail(std::move(defs.error()));
        current = std::move(*defs);
    }
    return check_layout(inputs, **engine, current, true, err);
}

}  // namespace kelm::startup
