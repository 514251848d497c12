// The logger of configuration loading, "kelm_loom::config". Private to this
// folder.
#pragma once

#include <memory>

namespace spdlog {
class logger;
}

namespace kelm::config {

// Registered on first use with the default logger's sinks and level.
std::shared_ptr<spdlog::logger> config_logger();

}  // namespace kelm::config
