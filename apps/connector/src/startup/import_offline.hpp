// The offline deploy of `import`: the checked layout deployed straight into
// a data directory as a live deploy would do it (definitions, a recorded
// version of kind `import`, flow.json, the git step), with no service.
#pragma once

#include <optional>
#include <ostream>
#include <string>

#include "core/error.hpp"
#include "startup/import_check.hpp"

namespace kelm::startup {

// "cli:" and `USER`, else `USERNAME` (each only when not blank), else
// "cli:unknown".
std::string default_actor(const EnvLookup& env);

// `actor`: `--actor` when given.
Result<void> import_offline(const ImportInputs& inputs, const std::optional<std::string>& actor, std::ostream& out,
                            std::ostream& err, const EnvLookup& env);

}  // namespace kelm::startup
