// The connector runtime's logger ("kelm_loom::connector"), shared by its
// slots, the runtime and the run-time sources.
#pragma once

#include <memory>

#include "sources/sources_log.hpp"

namespace kelm::connector {

inline std::shared_ptr<spdlog::logger> connector_log() {
    return sources::module_logger("kelm_loom::connector");
}

}  // namespace kelm::connector
