// `kelm-loom --check-config [CONFIG]`: loads and validates the configuration
// exactly as start-up does, then prints one confirmation line on standard
// output or one failure line on standard error.
#pragma once

#include <filesystem>
#include <string>

#include "config/app_config.hpp"
#include "core/error.hpp"

namespace kelm::config {

// "Config OK: connector '{name}' → {endpoint}, data dir {dir}": the push
// endpoint with its credentials and last path segment masked, the data
// directory as the load resolved it ("." when there is none).
std::string check_config_ok_line(const AppConfig& config);

// A load error on one line: the failing value's path (when there is one),
// the message and every cause, each after ": ".
std::string load_error_line(const Error& error);

// Loads `path`, writes the line and returns the process exit status: 0 when
// the configuration is valid, 1 when it is not.
int run_check_config(const std::filesystem::path& path);

}  // namespace kelm::config
