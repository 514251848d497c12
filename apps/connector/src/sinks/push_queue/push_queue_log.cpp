/*
 * Gives the push queue its logger, found by the target name its header sets.
 */
#include "sinks/push_queue/push_queue_log.hpp"

#include <spdlog/logger.h>

#include "core/module_logger.hpp"

namespace kelm::sinks::push_queue {

std::shared_ptr<spdlog::logger> push_log() {
    return core::module_logger(kPushLogTarget);
}

}  // namespace kelm::sinks::push_queue
