// Lazily registered "kelm_loom::crypto" logger.
#include "secrets/crypto_log.hpp"
#include "core/module_logger.hpp"

#include <mutex>

#include <spdlog/spdlog.h>

namespace kelm::secrets {

std::shared_ptr<spdlog::logger> crypto_logger() {
    return core::module_logger("kelm_loom::crypto");
}

}  // namespace kelm::secrets
