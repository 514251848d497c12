/*
 * Turns an empty engine slot into a NotRunning error, so callers get either an engine they share
 * or a message.
 */
#include "assurance/engine/assurance_error.hpp"

#include "assurance/engine/engine_slot.hpp"

namespace kelm::assurance {

AssuranceResult<std::shared_ptr<AssuranceEngine>> running_engine() {
    auto engine = assurance_engine();
    if (!engine)
        return std::unexpected(AssuranceError{AssuranceErrorKind::NotRunning, std::string(kAssuranceNotRunning)});
    return engine;
}

}  // namespace kelm::assurance
