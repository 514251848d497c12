// About what a machine record holds in memory, for the queues that bound
// the records they keep by bytes as well as by count.
#pragma once

#include <cstddef>

#include <nlohmann/json_fwd.hpp>

#include "core/machine_record.hpp"

namespace kelm::core {

// What a JSON value holds in memory, near enough: its texts and a node's own
// bookkeeping for each member and element.
std::size_t json_value_weight(const nlohmann::json& value);

std::size_t machine_record_weight(const CanonicalMachineData& record);

}  // namespace kelm::core
