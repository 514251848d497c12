// Equality of in-memory JSON values as the service means it. nlohmann::json's
// own == calls the integer 1 and the float 1.0 equal; stored values, change
// detection and signed documents must tell them apart.
#pragma once

#include <nlohmann/json_fwd.hpp>

namespace kelm::core {

// Deep equality: an integer never equals a float (1 and 1.0 differ), signed
// and unsigned integers of the same value are equal, floats compare by value
// (NaN equals nothing, 0.0 equals -0.0), objects compare member by member.
bool json_equal(const nlohmann::json& a, const nlohmann::json& b);

}  // namespace kelm::core
