// The program's version text: what `--version` prints and what the health
// report names.
#pragma once

#include <string_view>

namespace kelm::core {

inline constexpr std::string_view kProgramVersion = "2.2.0";

}  // namespace kelm::core
