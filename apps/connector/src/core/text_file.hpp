// Reading a whole file: its bytes as they are (keys, packages, documents), or
// text that must be UTF-8 (scripts, pipeline files). Neither ever throws: a
// read that fails part-way (a directory, an I/O error) is an error value.
#pragma once

#include <string>

#include "core/error.hpp"

namespace kelm::core {

// The file's bytes, unchanged; fails with the operating system's error text.
Result<std::string> read_file_bytes(const std::string& path);

// The file's bytes; fails with the operating system's error text, or "the
// file is not valid UTF-8 text".
Result<std::string> read_utf8_file(const std::string& path);

}  // namespace kelm::core
