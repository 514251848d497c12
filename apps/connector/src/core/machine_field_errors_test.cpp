#include "core/machine_field_errors.hpp"

#include <gtest/gtest.h>

namespace kelm::core {
namespace {

// The value stands between backticks as given, blanks and all; an empty id
// still shows its empty pair of backticks.
TEST(MachineFieldErrors, QuoteTheValueAsGiven) {
    EXPECT_EQ(invalid_machine_state_error("Running"), "invalid machine state `Running`");
    EXPECT_EQ(invalid_machine_state_error("null"), "invalid machine state `null`");
    EXPECT_EQ(invalid_machine_state_error(" idle "), "invalid machine state ` idle `");
    EXPECT_EQ(invalid_machine_id_error(""), "invalid machine id ``");
}

}  // namespace
}  // namespace kelm::core
