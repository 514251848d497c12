// Lazily registered loggers of the adapters and the runtime.
#include "sources/sources_log.hpp"
#include "core/module_logger.hpp"

#include <mutex>

#include <spdlog/spdlog.h>

namespace kelm::sources {

std::shared_ptr<spdlog::logger> module_logger(const std::string& name) {
    return core::module_logger(name);
}

}  // namespace kelm::sources
