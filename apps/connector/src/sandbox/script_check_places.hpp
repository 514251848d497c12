// The places of the script checks that run outside the flow (a validation
// through the API, the proofs of a generated transform): a check that
// overran its deadline inside engine code keeps its sandbox thread, so each
// holds a place until that thread has ended, and no more than a few run.
#pragma once

#include <cstddef>
#include <memory>

namespace kelm::sandbox {

inline constexpr std::size_t kMaxScriptChecks = 4;

// A place, freed when its last holder lets go; none when all are taken.
std::shared_ptr<const void> take_script_check_place();

}  // namespace kelm::sandbox
