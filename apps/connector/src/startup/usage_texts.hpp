// The fixed texts of the command line: the service's usage and the usage of
// the export, import, test and focas-sim tools, each ending with its last newline.
#pragma once

#include <array>
#include <cstddef>
#include <string_view>

#include "core/program_version.hpp"

namespace kelm::startup {

// "kelm-loom {version}\n", built from the one version text.
inline constexpr auto kVersionLineChars = [] {
    constexpr std::string_view name = "kelm-loom ";
    std::array<char, name.size() + core::kProgramVersion.size() + 1> out{};
    std::size_t at = 0;
    for (const char c : name) out[at++] = c;
    for (const char c : core::kProgramVersion) out[at++] = c;
    out[at] = '\n';
    return out;
}();
inline constexpr std::string_view kVersionLine{kVersionLineChars.data(), kVersionLineChars.size()};
// The environment variable that overrides the log filter.
inline constexpr std::string_view kLogFilterVariable = "KELM_LOG";

extern const std::string_view kServiceUsage;
extern const std::string_view kExportUsage;
extern const std::string_view kImportUsage;
extern const std::string_view kTestUsage;
extern const std::string_view kFocasSimUsage;

}  // namespace kelm::startup
