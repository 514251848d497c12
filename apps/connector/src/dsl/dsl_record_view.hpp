// The record view: how DSL conditions read any JSON record. A machine
// reading is read as it is; any other object is wrapped so that its members
// read as `metadata.<member>`, which lets filter, branch and approval
// conditions work on business records too.
#pragma once

#include <optional>

#include <nlohmann/json_fwd.hpp>

#include "core/error.hpp"
#include "core/machine_record.hpp"

namespace kelm::dsl {

// The record as a machine reading, its top-level "_" keys left out; else,
// for an object without a `machine` member, a record with `source` and
// `machine.id` "record", state unknown, the current time and the whole
// object (reserved keys included) as its metadata. Refusals:
// "needs a JSON object record: {}" (not an object), "needs a
// CanonicalMachineData frame: {}" (an object naming a machine that does not
// read), "cannot view the record: {}"; each with the reader's text.
Result<core::CanonicalMachineData> dsl_record_view(const nlohmann::json& record);

// The same view given the record's first read, `read`: the record without
// its top-level "_" keys through `CanonicalMachineData::deserialize_value`,
// which a caller may keep between views (`SharedValue::machine_record`). A
// record that read is viewed as `read` itself; the view of any other is made
// as above and kept in `wrapped`. The same refusals.
Result<const core::CanonicalMachineData*> dsl_record_view(const nlohmann::json& record,
                                                          const Result<core::CanonicalMachineData>& read,
                                                          std::optional<core::CanonicalMachineData>& wrapped);

}  // namespace kelm::dsl
