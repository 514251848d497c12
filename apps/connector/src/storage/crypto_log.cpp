// Lazily registered "kelm_loom::crypto" logger.
#include "storage/crypto_log.hpp"
#include "core/module_logger.hpp"

#include <mutex>

#include <spdlog/spdlog.h>

namespace kelm::storage {

std::shared_ptr<spdlog::logger> crypto_logger() {
    return core::module_logger("kelm_loom::crypto");
}

}  // namespace kelm::storage
