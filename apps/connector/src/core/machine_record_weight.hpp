// About what a machine record holds in memory, for the queues that bound
// the records they keep by bytes as well as by count.
#pragma once

#include <cstddef>

#include "core/machine_record.hpp"

namespace kelm::core {

std::size_t machine_record_weight(const CanonicalMachineData& record);

}  // namespace kelm::core
