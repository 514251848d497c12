// Percentages of the assurance reports: one decimal, half away from zero.
// Formatting alone will not do: fmt rounds an exact binary tie such as 6.25
// to even, where the reports want 6.3.
#pragma once

#include <cmath>

namespace kelm::assurance {

inline double round_one_decimal(double value) {
    return std::round(value * 10.0) / 10.0;
}

}  // namespace kelm::assurance
