// Reading a whole file that must hold UTF-8 text (scripts, pipeline files).
#pragma once

#include <string>

#include "core/error.hpp"

namespace kelm::core {

// The file's bytes; fails with the operating system's error text, or "the
// file is not valid UTF-8 text".
Result<std::string> read_utf8_file(const std::string& path);

}  // namespace kelm::core
