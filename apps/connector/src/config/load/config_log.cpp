/*
 * Asks core::module_logger for the logger by name on each call, storing nothing here.
 */
#include "config/load/config_log.hpp"
#include "core/module_logger.hpp"

#include <mutex>

#include <spdlog/spdlog.h>

namespace kelm::config {

std::shared_ptr<spdlog::logger> config_logger() {
    return core::module_logger("kelm_loom::config");
}

}  // namespace kelm::config
