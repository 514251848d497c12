// The program's own version, fixed at build time: what `--version` prints,
// what the health report names, what tools stamp into their output and what
// package requirements are judged against.
#pragma once

#include <string_view>

namespace kelm::core {

inline constexpr std::string_view kProgramVersion = "2.2.0";

}  // namespace kelm::core
