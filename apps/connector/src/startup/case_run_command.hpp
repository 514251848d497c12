// `kelm-loom test`: the flow tests of a repository layout run offline, with
// a console report, an optional JUnit file and an exit status for CI.
#pragma once

#include <ostream>
#include <span>
#include <string>

namespace kelm::startup {

// 0 every case passed, 1 a case failed or the flow does not compile, 2 a
// usage error or a failure before the cases ran (or the JUnit file could
// not be written). Nothing is written inside the layout.
int test_command(std::span<const std::string> args, std::ostream& out, std::ostream& err);

}  // namespace kelm::startup
