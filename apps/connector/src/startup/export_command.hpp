// The work of `export` once its options are read: the deployed flow (or a
// recorded version) of a data directory written as a repository layout.
#pragma once

#include <ostream>

#include "startup/command_line.hpp"
#include "startup/offline_data_dir.hpp"

namespace kelm::startup {

// Exit status 0, or 1 with "export: {message}" on `err`.
int run_export(const CliOptions& options, std::ostream& out, std::ostream& err, const EnvLookup& env);

}  // namespace kelm::startup
