// `kelm-loom import` after its front: the layout checked, then a dry run,
// an online deploy (`--url`) or an offline deploy into the data directory.
#pragma once

#include <optional>
#include <ostream>
#include <string>

#include "core/error.hpp"
#include "startup/command_line.hpp"
#include "startup/offline_data_dir.hpp"

namespace kelm::startup {

// `token`: the front's, none when blank.
Result<void> import_command(const CliOptions& options, const std::optional<std::string>& token, std::ostream& out,
                            std::ostream& err, const EnvLookup& env);

}  // namespace kelm::startup
