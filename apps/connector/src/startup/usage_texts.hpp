// The fixed texts of the command line: the service's usage and the usage of
// the export, import and focas-sim tools, each ending with its last newline.
#pragma once

#include <string>
#include <string_view>

#include "core/program_version.hpp"

namespace kelm::startup {

// "kelm-loom <version>\n".
inline const std::string kVersionLine = "kelm-loom " + std::string(core::kProgramVersion) + "\n";
// The environment variable that overrides the log filter.
inline constexpr std::string_view kLogFilterVariable = "KELM_LOG";

extern const std::string_view kServiceUsage;
extern const std::string_view kExportUsage;
extern const std::string_view kImportUsage;
extern const std::string_view kFocasSimUsage;

}  // namespace kelm::startup
