/*
 * Asks core::module_logger for the logger by name on each call and keeps no pointer here.
 */
#include "flow/model/pipeline_log.hpp"
#include "core/module_logger.hpp"

#include <mutex>

#include <spdlog/spdlog.h>

namespace kelm::pipeline::model {

std::shared_ptr<spdlog::logger> pipeline_logger() {
    return core::module_logger("kelm_loom::pipeline");
}

}  // namespace kelm::pipeline::model
