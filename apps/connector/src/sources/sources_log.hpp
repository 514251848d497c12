// Named loggers of the adapters and of the connector runtime, registered on
// first use with the default logger's sinks and level so that the process's
// logging set-up governs them like every other target.
#pragma once

#include <memory>
#include <string>

namespace spdlog {
class logger;
}

namespace kelm::sources {

std::shared_ptr<spdlog::logger> module_logger(const std::string& name);

}  // namespace kelm::sources
