/*
 * Builds both refusal texts by placing the value unchanged between backticks; an empty value
 * leaves two adjacent backticks.
 */
#include "core/machine_field_errors.hpp"

#include <fmt/format.h>

namespace kelm::core {

std::string invalid_machine_state_error(std::string_view value) {
    return fmt::format("invalid machine state `{}`", value);
}

std::string invalid_machine_id_error(std::string_view value) {
    return fmt::format("invalid machine id `{}`", value);
}

}  // namespace kelm::core
