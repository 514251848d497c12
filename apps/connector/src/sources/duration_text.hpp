// A duration as messages and status texts write it: "250ms", "1s", "1.5s".
#pragma once

#include <chrono>
#include <string>

namespace kelm::sources {

std::string duration_text(std::chrono::milliseconds limit);

}  // namespace kelm::sources
