// The bytes of one repository-layout file and the file-name stem of an id:
// pretty JSON with sorted keys so that an unchanged flow gives identical
// files and a changed node touches a few lines of one file.
#pragma once

#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "core/error.hpp"

namespace kelm::release::layout {

// Two spaces a level, keys in byte order at every depth, non-ASCII as UTF-8,
// one final LF. A value that is no JSON text (invalid UTF-8) gives the
// writer's message.
Result<std::string> pretty_json_file(const nlohmann::json& value);

// The stem of a layout file for `id`: letters, digits, "-", "_" and inner
// dots kept, every other byte as %XX. `kind` is the word the messages use
// ("flow", "event type", "lookup table"). At most 150 bytes.
Result<std::string> safe_file_stem(std::string_view id, std::string_view kind);

}  // namespace kelm::release::layout
