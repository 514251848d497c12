// Lazily registered loggers of the telemetry store and its tasks.
#include "telemetry/telemetry_log.hpp"
#include "core/module_logger.hpp"

#include <mutex>

#include <spdlog/spdlog.h>

namespace kelm::telemetry {

std::shared_ptr<spdlog::logger> telemetry_logger(const std::string& name) {
    return core::module_logger(name);
}

}  // namespace kelm::telemetry
