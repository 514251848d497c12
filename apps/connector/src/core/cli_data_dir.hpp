// What the offline commands (`secret`, `promotion`) read without loading the
// configuration: the data directory they work on and single plain texts of
// the configuration file.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "core/yaml_document.hpp"

namespace kelm::core {

// Environment variables as a command sees them; tests give their own.
using CliEnvLookup = std::function<std::optional<std::string>(const std::string& name)>;

// The configuration file as one YAML document; none when it cannot be read
// or does not parse (the commands then go on without settings).
std::optional<YamlDoc> read_cli_config(const std::filesystem::path& path);

// The text under `section` -> `key`, looked up through tags, as written
// (untrimmed). None unless it is a string that is not blank and holds no
// "${": references are substituted by the service, never here.
std::optional<std::string> yaml_plain_string(const YamlDoc& doc, std::string_view section, std::string_view key);

// The directory the service would use: `explicit_dir` when not blank, else
// KELM_DATA_DIR when set, valid UTF-8 and not blank, else a plain
// `connector.data_dir` of the configuration file (`config_path`, else
// "config.yaml"), else that file's folder. Relative paths are made absolute
// against `working_dir` (the process's when empty). Never fails.
std::filesystem::path resolve_cli_data_dir(const std::optional<std::string>& explicit_dir,
                                           const std::optional<std::string>& config_path, const CliEnvLookup& env,
                                           const std::filesystem::path& working_dir = {});

}  // namespace kelm::core
