// The engine's log target, shared by its files.
#pragma once

#include <memory>

#include <spdlog/logger.h>

#include "core/module_logger.hpp"

namespace kelm::assurance {

inline std::shared_ptr<spdlog::logger> engine_log() {
    static const auto log = core::module_logger("kelm_loom::assurance::engine");
    return log;
}

}  // namespace kelm::assurance
