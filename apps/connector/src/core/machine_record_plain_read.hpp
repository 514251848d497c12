// A machine record read straight from a JSON value of the record's plain
// shape, the shape of every record the service writes with finite numbers
// (a NaN is written as null): an object of the record's own members with
// their own types, enumeration words as strings.
#pragma once

#include <optional>

#include <nlohmann/json_fwd.hpp>

#include "core/machine_record.hpp"

namespace kelm::core {

// The record, or none for any value that is not of the plain shape (an array
// form, a member of another type, an unknown key, an empty machine id, a
// word or a time that does not read), which `deserialize_value`'s general
// reader then reads or refuses with its message. Where it gives a record, it
// is the general reader's. `skip_reserved`: top-level keys beginning with
// "_" are passed over, as `strip_reserved_keys` leaves them out.
std::optional<CanonicalMachineData> read_plain_record_value(const nlohmann::json& value, bool skip_reserved);

}  // namespace kelm::core
