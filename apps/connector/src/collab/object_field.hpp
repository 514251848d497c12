// The reader of the free JSON maps the draft and its edits carry (fields,
// set, node): a map of any values; null or any other kind is a wrong type.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include "core/error.hpp"

namespace kelm::core {
class ValueSource;
}

namespace kelm::collab {

Result<nlohmann::json> read_object_field(core::ValueSource& src);

}  // namespace kelm::collab
