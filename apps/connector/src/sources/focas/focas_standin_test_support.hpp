// The stand-ins of the vendor's FOCAS library that the build puts beside
// the test programs: "full" (every function), "hang" (a read that never
// returns), "no_absolute" (without cnc_absolute) and "no_acts" (without
// cnc_acts).
#pragma once

#include <string>
#include <string_view>

#include <kelm_testing/checkout_paths.hpp>

namespace kelm::sources::focas::testing {

inline std::string focas_standin(std::string_view variant) {
    return (kelm::checkout::program_dir() / ("focas_standin_" + std::string(variant) + ".so")).string();
}

}  // namespace kelm::sources::focas::testing
