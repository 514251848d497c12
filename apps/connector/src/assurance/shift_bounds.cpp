#include "assurance/shift_bounds.hpp"

namespace kelm::assurance {
Result<ShiftBounds> assurance_shift_bounds(const config::ShiftConfig&) {
    return ShiftBounds{};
}
}  // namespace kelm::assurance
