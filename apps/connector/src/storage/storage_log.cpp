// Lazily registered loggers of the storage code.
#include "storage/storage_log.hpp"
#include "core/module_logger.hpp"

#include <mutex>

#include <spdlog/spdlog.h>

namespace kelm::storage {

std::shared_ptr<spdlog::logger> storage_logger(const std::string& name) {
    return core::module_logger(name);
}

}  // namespace kelm::storage
