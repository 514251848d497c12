// The refusals of writing a machine record's run state or machine id from a
// value computed at run time (a DSL `set`, a map node's assignment). Every
// writer words them alike, so operators see one text for one mistake.
#pragma once

#include <string>
#include <string_view>

namespace kelm::core {

// "invalid machine state `<value>`": the value, as text, is not a run-state word.
std::string invalid_machine_state_error(std::string_view value);
// "invalid machine id `<value>`": the value, as text, is empty.
std::string invalid_machine_id_error(std::string_view value);

}  // namespace kelm::core
