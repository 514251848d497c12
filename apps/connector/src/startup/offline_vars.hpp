// The variables file of the offline `test` and `import` commands: unlike the
// data directory's lenient `vars.json` reader, anything but an object is an
// error, and every message names the file.
#pragma once

#include <filesystem>

#include "core/error.hpp"
#include "flow/vars/vars_file.hpp"

namespace kelm::startup {

// {"vars": {...}} (when `vars` is an object) or a bare map of names to
// strings, numbers or booleans; the first bad entry fails the whole file.
Result<release::vars::VarMap> read_vars_file(const std::filesystem::path& path);

}  // namespace kelm::startup
