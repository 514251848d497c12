// The data directory and release settings of the offline `export`, `import`
// and `test` commands: the named configuration is loaded whole, as the
// service would load it.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "core/error.hpp"
#include "engine/executor/release_manager.hpp"
#include "engine/pipelines/transform_settings.hpp"
#include "release/environment_settings.hpp"
#include "startup/command_line.hpp"

namespace kelm::startup {

using EnvLookup = std::function<std::optional<std::string>(const char*)>;

struct OfflineDataDir {
    // Not made absolute.
    std::filesystem::path data_dir;
    pipeline::ReleaseSettings release;
    // The configuration's `vars:`.
    release::Vars config_vars;
    // The configuration's `transform` section; its defaults without one.
    pipeline::TransformConfig transform;
};

// `--data-dir`; else the data directory of `--config`; else KELM_DATA_DIR
// when set and not blank; else ".". A named configuration that does not
// load fails with "{path}: {error}".
Result<OfflineDataDir> resolve_data_dir(const CliOptions& options, const EnvLookup& env);

}  // namespace kelm::startup
