// The `format` values this validator can assert, and their checks.
#pragma once

#include <string_view>

#include "core/json_schema_node.hpp"

namespace kelm::core::jsonschema {

// The format of that name, or Format::none for one this validator does not
// know (an unknown format is never asserted).
Format format_named(std::string_view name);

// Whether `text` has the format.
bool format_holds(Format format, std::string_view text);

}  // namespace kelm::core::jsonschema
