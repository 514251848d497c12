// The check every `import` makes before it deploys anything: the layout and
// the variables read, its definitions applied to scratch stores, every
// source of its flow compiled on an offline engine with the variables the
// deploy would have, and the findings printed per node.
#pragma once

#include <filesystem>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "core/error.hpp"
#include "flow/model/flow_issue.hpp"
#include "flow/vars/vars_file.hpp"
#include "release/layout/layout_read.hpp"
#include "release/versions/defs.hpp"
#include "startup/command_line.hpp"
#include "startup/offline_data_dir.hpp"
#include "startup/offline_engine.hpp"

namespace kelm::startup {

// Errors, then warnings, to `err`. Online, an undefined variable is only a
// warning: the target has its own. Warnings about connections this
// machine lacks are left out. True when no error was counted.
bool print_check_report(const std::vector<pipeline::model::FlowIssue>& errors,
                        const std::vector<pipeline::model::FlowWarning>& warnings, bool online, std::ostream& err);

// What every mode reads before it opens any store.
struct ImportInputs {
    // `--dir` as written.
    std::string dir;
    // `--url` given, also in a dry run.
    bool online = false;
    release::layout::Layout layout;
    OfflineDataDir resolved;
    std::filesystem::path repo_vars_path;
    // The repository's `vars.json`; empty without one.
    release::vars::VarMap repo_vars;
    // The configuration's `vars:` over the repository's.
    release::vars::VarMap check_vars;
    std::optional<std::string> message;
};

// The layout, the data directory and the variables. `deploying_offline`
// refuses a protected environment before the repository's variables are read.
Result<ImportInputs> read_import_inputs(const CliOptions& options, const EnvLookup& env, bool deploying_offline);

// "{} flows, {} nodes, ..." of the layout.
std::string layout_summary(const release::layout::Layout& layout);

// The layout checked on `engine`: `current` and then the layout's
// definitions (its apps only with `with_apps`) applied to the process-wide
// scratch stores, the flow prepared and reported, and without `--url` the
// variables only the repository defines warned about.
Result<void> check_layout(const ImportInputs& inputs, OfflineEngine& engine,
                          const std::optional<release::versions::Defs>& current, bool with_apps, std::ostream& err);

// The check of a dry run and of an online deploy: an engine with an
// in-memory version store; without `--url`, the data directory's
// definitions are the current ones.
Result<void> check_in_memory(const ImportInputs& inputs, std::ostream& err);

}  // namespace kelm::startup
