/*
 * Gives the identity code its named logger, fetched through the core module-logger helper.
 */
#include "iam/store/iam_log.hpp"
#include "core/module_logger.hpp"

#include <mutex>

#include <spdlog/spdlog.h>

namespace kelm::iam {

std::shared_ptr<spdlog::logger> iam_logger() {
    return core::module_logger("kelm_loom::iam");
}

}  // namespace kelm::iam
