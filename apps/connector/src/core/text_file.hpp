// Reading a whole file the service was pointed at (a script, a pipeline
// file) as UTF-8 text.
#pragma once

#include <string>

#include "core/error.hpp"

namespace kelm::core {

// The file's whole content; fails with the system's message, or "the file
// is not valid UTF-8 text".
Result<std::string> read_text_file(const std::string& path);

}  // namespace kelm::core
