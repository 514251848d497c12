/*
 * Settles an offline command's data directory by first loading the named configuration, which also
 * supplies the release settings, variables and transform, and then taking the first source that
 * gives a directory.
 */
#include "startup/offline_data_dir.hpp"

#include "config/load/app_config_load.hpp"
#include "config/load/check_config.hpp"
#include "core/text.hpp"

namespace kelm::startup {

Result<OfflineDataDir> resolve_data_dir(const CliOptions& options, const EnvLookup& env) {
    OfflineDataDir out;
    std::optional<std::filesystem::path> configured;
    // Loaded even when `--data-dir` is given, because the release settings, variables and
    // transform come from here alone; a configuration that fails to load therefore ends the call
    // in that case too.
    if (auto config = options.values.find("config"); config != options.values.end()) {
        auto cfg = config::load_app_config(config->second);
        if (!cfg) return fail(config->second + ": " + config::load_error_line(cfg.error()));
        if (cfg->connector.data_dir) configured = *cfg->connector.data_dir;
        out.release = {.environment = cfg->environment,
                       .versions = cfg->versions,
                       .git = cfg->git,
                       .promotion = cfg->promotion,
                       .connector_name = cfg->connector.name};
        out.config_vars = cfg->vars;
        out.transform = cfg->transform.value_or(pipeline::TransformConfig{});
    }
    if (auto dir = options.values.find("data-dir"); dir != options.values.end()) {
        out.data_dir = dir->second;
    } else if (configured) {
        out.data_dir = *configured;
    } else if (auto from_env = env("KELM_DATA_DIR"); from_env && core::is_valid_utf8(*from_env) && !core::is_blank(*from_env)) {
        out.data_dir = *from_env;
    } else {
        out.data_dir = ".";
    }
    // Set once the choice is made, so both fields agree, also when no configuration filled
    // `release`.
    out.release.data_dir = out.data_dir;
    return out;
}

}  // namespace kelm::startup
