// The text form of a DSL number, shared by path segments written as numbers
// and by the values a program computes.
#pragma once

#include <string>

namespace kelm::dsl {

// The shortest decimal that reads back to `v`, never in exponent form
// ("3", "2.5", "0.0000001", 1e21 as a 1 and 21 zeros); "NaN", "inf", "-inf"
// and "-0" for the special values.
std::string dsl_number_text(double v);

}  // namespace kelm::dsl
