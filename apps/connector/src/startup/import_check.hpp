// The check every `import` makes before it deploys anything, and the dry run
// that stops after it: the layout's definitions applied to scratch stores,
// every source of its flow compiled on an offline engine with the
// variables the deploy would have, and the findings printed per node.
#pragma once

#include <ostream>
#include <string>
#include <vector>

#include "core/error.hpp"
#include "flow/model/flow_issue.hpp"
#include "startup/command_line.hpp"
#include "startup/offline_data_dir.hpp"

namespace kelm::startup {

// Errors, then warnings, to `err`. Online, an undefined variable is only a
// warning: the target has its own. Warnings about connections this
// machine lacks are left out. True when no error was counted.
bool print_check_report(const std::vector<pipeline::model::FlowIssue>& errors,
                        const std::vector<pipeline::model::FlowWarning>& warnings, bool online, std::ostream& err);

// The layout checked, and "dry run: the layout is valid (...)" on `out`.
Result<void> import_dry_run(const CliOptions& options, std::ostream& out, std::ostream& err, const EnvLookup& env);

}  // namespace kelm::startup
