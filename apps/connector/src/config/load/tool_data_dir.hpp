// The data directory of the command-line tools that work on stored state
// without running the service: from the command line, the configuration
// file, KELM_DATA_DIR or the configuration file's folder.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "config/app_config.hpp"
#include "core/error.hpp"

namespace kelm::config {

// For tools that read the configuration only to find the directory. A
// non-blank explicit directory wins (made absolute; KELM_DATA_DIR does not
// override it); otherwise `connector.data_dir` of the file ("config.yaml"
// when none is named) when it is plain text without references, then the
// state-directory rule. Never fails: a file that cannot be read or parsed
// gives no directory.
std::filesystem::path resolve_cli_data_dir(const std::optional<std::string>& explicit_dir,
                                           const std::optional<std::filesystem::path>& config_path);

// The two arguments the export and import tools pass on.
struct DataDirArgs {
    std::optional<std::string> config;    // "config"
    std::optional<std::string> data_dir;  // "data-dir"
};

struct ResolvedDataDir {
    // The fully loaded configuration when one was named; its release
    // settings come from here.
    std::optional<AppConfig> config;
    std::filesystem::path data_dir;
};

// Loads the named configuration ("{path}: {error}" with the error's causes
// on one line when it fails); the directory is the "data-dir" argument, else
// the loaded `connector.data_dir`, else KELM_DATA_DIR, else ".", as given.
Result<ResolvedDataDir> resolve_data_dir(const DataDirArgs& args);

}  // namespace kelm::config
